// SPDX-License-Identifier: MIT
// The command line of mailget and mailput: --batch, --verbose, --config, --syslog, the modes
// --serverinfo and (mailget's) --check, --help and --version.
#pragma once

#include <string>

#include "netframe.h"

// What `mailget --help` or `mailput --help` prints.
[[nodiscard]] std::string netusage(netprog prog);

// Reads the arguments: the face they ask for (and the settings directory of --config), or the end
// of the program for --help and --version (exit code 0) and for anything else (the bad argument
// named on standard error, exit code 64, as for --serverinfo with --check). Either mode implies
// --batch.
[[nodiscard]] runmode netargs(netprog prog, int argc, char** argv);
