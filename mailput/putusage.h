// What `mailput --help` prints, and the options mailput takes beyond --help and --version.
#pragma once

#include <span>
#include <string_view>

#include "cmdline.h"

// Empty because mailput has no options of its own. An option added here needs its line in the
// usage text below as well, since nothing ties the two together.
inline constexpr std::span<const argopt> putopts{};

// The adjacent literals join into one string, so each line must carry its own \n; a line without
// it would run into the next. The spaces inside the literals align the columns.
inline constexpr std::string_view putusage =
    "Usage: mailput [--help] [--version]\n"
    "Delivers the queued outgoing files (*.SMT) to one SMTP server, deletes each file once\n"
    "the server has taken it, and gives back a file it cannot deliver by renaming it to\n"
    ".POP. Runs in the terminal and shows its progress in a window.\n"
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
    "The variables' names hold a dot: set them with env, e.g. env POP.CFG=$HOME/mail mailput\n"
    "See mailput(1), pop.cfg(5), wattcp.cfg(5).\n";
