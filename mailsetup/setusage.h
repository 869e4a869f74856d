// SPDX-License-Identifier: MIT
// What `mailsetup --help` prints, and the options mailsetup takes beyond --help and --version.
#pragma once

#include <cstddef>
#include <string_view>

#include "cmdline.h"

// The indexes of setopts.
enum setoptno : std::size_t { optshow, optset };

inline constexpr argopt setopts[] = {
    {"--show", false},
    {"--set", true},
};

inline constexpr std::string_view setusage =
    "Usage: mailsetup [--show] [--set NAME=VALUE]... [--help] [--version]\n"
    "Edits the settings of POP.CFG for mailget and mailput: without options in a form in the\n"
    "terminal, with --show and --set from the command line.\n"
    "\n"
    "Options:\n"
    "  --show            print the settings, one per line, and the path of POP.CFG\n"
    "  --set NAME=VALUE  change one setting and save; may be given more than once\n"
    "                    NAME: popacct, askpass (Y or N), poppass (only as poppass=-:\n"
    "                    the password is read from standard input), popplace,\n"
    "                    smtphost, smtphello, smtpfiles, smtpret\n"
    "  --help            show this text and exit\n"
    "  --version         show the program's name and version and exit\n"
    "\n"
    "Files:\n"
    "  POP.CFG     the settings, in the directory named by the variable POP.CFG\n"
    "              (unset or empty: the current directory)\n"
    "\n"
    "The variable's name holds a dot: set it with env, e.g. env POP.CFG=$HOME/mail mailsetup\n"
    "See mailsetup(1), pop.cfg(5).\n";
