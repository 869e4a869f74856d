// What `mailget --help` prints, and the options mailget takes beyond --help and --version.
#pragma once

#include <span>
#include <string_view>

#include "cmdline.h"

inline constexpr std::span<const argopt> getopts{};

inline constexpr std::string_view getusage =
    "Usage: mailget [--help] [--version]\n"
    "Fetches every message waiting in one POP3 mailbox into a file of its own (xxxxxxxx.POP)\n"
    "in the retrieved-messages directory, and deletes each message on the server once its\n"
    "file is on disk. Runs in the terminal and shows its progress in a window.\n"
    "\n"
    "Options:\n"
    "  --help      show this text and exit\n"
    "  --version   show the program's name and version and exit\n"
    "\n"
    "Files:\n"
    "  POP.CFG     the settings written by mailsetup, in the directory named by the\n"
    "              variable POP.CFG (unset or empty: the current directory)\n"
    "  WATTCP.CFG  network settings, optional: in the directory named by the variable\n"
    "              WATTCP.CFG, otherwise in the program's own directory, then in the\n"
    "              current one\n"
    "\n"
    "The variables' names hold a dot: set them with env, e.g. env POP.CFG=$HOME/mail mailget\n"
    "See mailget(1), pop.cfg(5), wattcp.cfg(5).\n";
