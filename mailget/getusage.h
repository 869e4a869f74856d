// What `mailget --help` prints, and the options mailget takes beyond --help and --version.
#pragma once

#include <span>
#include <string_view>

#include "cmdline.h"

// The options' places in getopts.
enum class getopt : std::size_t {
    batch,    // --batch
    verbose,  // --verbose
};

// The entries stand in the order of getopt, whose enumerators count from 0: place 0 is --batch and
// place 1 is --verbose. A new option therefore goes to the same place in both lists, otherwise an
// enumerator picks out another option's entry.
inline constexpr argopt getoptlist[] = {{"--batch", false}, {"--verbose", false}};
inline constexpr std::span<const argopt> getopts{getoptlist};

// The literals join into one text with nothing between them, so each line carries its own line
// end, and an empty line is a literal of its own. Exit codes, options and file names are written
// out by hand here, so a change to one of them in the program needs the same change in this text.
inline constexpr std::string_view getusage =
    "Usage: mailget [--batch] [--verbose] [--help] [--version]\n"
    "Fetches every message waiting in one POP3 mailbox into a file of its own (xxxxxxxx.POP)\n"
    "in the retrieved-messages directory, and deletes each message on the server once its\n"
    "file is on disk. Runs in the terminal and shows its progress in a window.\n"
    "Exit codes: 0 done, 64 bad argument, 68 unknown host, 69 host unreachable,\n"
    "74 local file, 75 temporary failure, 76 unusable reply, 77 login refused,\n"
    "78 configuration (see the man page).\n"
    "\n"
    "Options:\n"
    "  --batch     run without the windows and without waiting for a key: alerts as\n"
    "              lines on standard error (also when standard input or output is\n"
    "              not a terminal)\n"
    "  --verbose   as --batch, and each step and a summary on standard output\n"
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
