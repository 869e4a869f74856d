// SPDX-License-Identifier: MIT
// The steps of a delivery run: the run's outcome, one reply waited for and judged, the protocol
// error window for a refusal, a warning about a file, the message text.
#pragma once

#include <string>

#include "mailfile.h"
#include "netsession.h"
#include "smtpdialog.h"

// What the run does next: the one outcome of every part of the dialogue once the connection is
// open, from a reply waited for to the whole queue. The run's top ends the run by it.
enum class putnext {
    go,     // on: the next step, the next file
    close,  // the closing sequence: QUIT, then the end report
    lost,   // the connection is gone: the end report without QUIT
    halt,   // the end without QUIT or end report, the connection reset at exit (a refused greeting,
            // a file that could not be read on, a server that waits for a message's text, or a
            // reply too many)
    done,   // the end: QUIT has gone and the outcome has been shown
};

// What a refused reply to step, or one too long to read, ends: halt or close, as the dialogue
// table has it (a recipient's refusal gives its file back in the transactions; close here).
[[nodiscard]] putnext refusedend(smtpstep step);

// Waits for a whole reply, through its last line, into line (the last line); how long depends
// on the step.
[[nodiscard]] netres readreply(netsess& s, smtpstep step, char (&line)[linebufsize]);

// What a refused reply means for the run: a reply beginning with "4" is a temporary failure; a
// recipient refused for good returns its file (recorded when it is returned); anything else is a
// reply the dialogue cannot use.
void recordrefusal(smtpstep step, const char* line);

// The protocol error window for a refused reply to step.
void showrefusal(smtpstep step, const char* arg, const char* line);

// The protocol error window for bytes that came behind the reply to step while no command was
// outstanding (line: the first line of them), recorded as a reply the dialogue cannot use.
void showunasked(smtpstep step, const char* arg, const char* line);

// Waits for one reply and judges it by the first character of its last line; line keeps it. go
// when it accepts; lost when the wait failed; else its window has been shown (a reply too long
// to read as a refusal) and refusedend(step) is returned.
[[nodiscard]] putnext smtpawait(netsess& s, smtpstep step, const char* arg, char (&line)[linebufsize]);

// Sends the step's command with its argument, then judges the reply as smtpawait does.
[[nodiscard]] putnext smtpcommand(netsess& s, smtpstep step, const char* arg, char (&line)[linebufsize]);

// Queues the step's command with its argument; the next wait sends it.
void queuecommand(netsess& s, smtpstep step, const char* arg);

// A warning about a file: its path between the texts before and after it; a text before it
// ("FATAL!!! Couldn't ...") records a file that could not be read, err (the system's errno, 0
// when unknown) why, which the plain face adds.
void filewarn(const char* before, const std::string& path, const char* after, int err = 0);

// The message text after DATA, each line sent as it is read: a period in front of a line that
// begins with one, the pieces of a long line joined on the wire. False when the file could not be
// read on.
[[nodiscard]] bool sendbody(netsess& s, mailfile& f);
