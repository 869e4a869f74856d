// SPDX-License-Identifier: MIT
// What the frame keeps of a run beside its windows and its face: the program, the run lock, the
// tally for the summary, and the check of a POP.CFG that others can read. lockrun() and counted()
// (netframe.h) are defined here.
#pragma once

#include <string>

#include "config.h"
#include "netframe.h"

// Remembers the program of the run; framestart calls it first.
void runbegin(netprog prog);

// True when cfg holds a stored password (unscrambled: as mailget loads it; otherwise as it lies
// in the file) and the file at path can be read by group or others.
[[nodiscard]] bool cfgexposed(const config& cfg, const char* path, bool unscrambled);

// The tallies of the run's program as its log line names them, "stored=3" or "sent=2 returned=1
// kept=4" (mailput's kept: the files its queue still holds), each tally of the program by its
// name, in the tally's order.
[[nodiscard]] std::string runtallies();

// The summary of --verbose ("12 messages stored in DIR", "3 files sent, 1 returned, 2 kept")
// through the plain-text face once the run has held its lock, with "; the run failed: WHY (exit
// code N)" behind it after a failure; before the lock only that failure, if any.
void runsummary();
