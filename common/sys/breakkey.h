// SPDX-License-Identifier: MIT
// The user's break key (Ctrl-C, a signal in cbreak mode) and the other signals that end a run.
//
// The handler only records the signal and wakes the waits through a pipe; every wait of the
// programs (key waits, network waits, pauses) polls brkfd() and calls brkcheck() when it wakes,
// so that the break is acted on in ordinary code, never inside the signal handler.
#pragma once

using brkfn = void (*)();

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (no restart, so that waits wake) and
// ignores SIGPIPE. Safe to call more than once.
void brkinit();

// The read end of the wake-up pipe; readable while a break is pending.
int brkfd();

// True while a break is pending.
bool brkpending();

// The signal of the pending break (SIGINT, SIGTERM or SIGHUP); 0 when none is pending. A handler
// set with brkhandler may ask it to tell a person's break from a kill.
int brksignal();

// Forgets a pending break (a name lookup that a break cancelled).
void brkclear();

// What a noticed break does; it must not return. The kit sets its own when it starts (the
// terminal given back, exit code 0), the frame another once the network runs; without one the
// signal ends the program as it would by default.
void brkhandler(brkfn fn);

// What a noticed break does first, before the handler: work going on beside the run joined, so
// that nothing of it is cut off by the run's end. nullptr: nothing.
void brkbefore(brkfn fn);

// Acts on a pending break through the handler; returns at once when none is pending.
void brkcheck();

// Sleeps for ms milliseconds in poll(); a break is acted on at once.
void brkpause(int ms);
