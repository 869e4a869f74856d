// SPDX-License-Identifier: MIT
// What `mailsetup --help` prints, and the options mailsetup takes beyond --help and --version.
#pragma once

#include <cstddef>
#include <string_view>

#include "cmdline.h"

// The indexes of setopts.
enum setoptno : std::size_t { optshow, optset, optconfig };

// The rows must stand in the order of setoptno, because main and setcli tell the options apart by
// comparing an index with optshow and optconfig: a row put in before --config without its
// enumerator would shift the meaning of those after it. The flag is true for the options that take
// a value.
inline constexpr argopt setopts[] = {
    {"--show", false},
    {"--set", true},
    {"--config", true},
};

// The names listed under --set repeat those of setfields in setcli.cpp, and nothing ties the two
// together, so a new setting has to be added in both places.
inline constexpr std::string_view setusage =
    "Usage: mailsetup [--config DIR] [--show] [--set NAME=VALUE]... [--help] [--version]\n"
    "Edits the settings of POP.CFG for mailget and mailput: without options in a form in the\n"
    "terminal, with --show and --set from the command line.\n"
    "\n"
    "Options:\n"
    "  --show            print the settings, one per line, and the path of POP.CFG\n"
    "  --set NAME=VALUE  change one setting and save; may be given more than once\n"
    "                    NAME: popacct, askpass (Y or N), poppass (only as poppass=-:\n"
    "                    the password is read from standard input), popplace,\n"
    "                    smtphost, smtphello, smtpfiles, smtpret\n"
    "  --config DIR      the settings directory, where POP.CFG is; it wins over the\n"
    "                    variable POP.CFG\n"
    "  --help            show this text and exit\n"
    "  --version         show the program's name and version and exit\n"
    "\n"
    "Files:\n"
    "  POP.CFG     the settings, in the settings directory: the one --config names,\n"
    "              else the one the variable POP.CFG names (unset or empty: the\n"
    "              current directory)\n"
    "\n"
    "E.g. mailsetup --config $HOME/mail --show\n"
    "See mailsetup(1), pop.cfg(5).\n";
