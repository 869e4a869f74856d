// SPDX-License-Identifier: MIT
// The steps of a delivery run that both ways of sending the queue take: one reply waited for and
// judged, the protocol error window for a refusal, a warning about a file, the message text.
#pragma once

#include <string>

#include "mailfile.h"
#include "netsession.h"
#include "smtpdialog.h"

// How a reply came out.
enum class reply {
    ok,       // accepted
    refused,  // refused; the protocol error window has been shown
    toolong,  // too long to be a reply; shown as a refusal, the dialogue cannot go on
    lost,     // the wait failed; the caller goes to the end report
};

// How one file's transaction came out, and so what the run does next.
enum class fileout {
    next,   // the next file
    close,  // the closing sequence
    lost,   // a wait failed: the end report without QUIT
    halt,   // the run ends without QUIT, the connection is reset at exit (a file could not be read
            // on, the server waits for a message's text, or it sent a reply too many)
};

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

// True when bytes stand on the connection that no command asked for: a reply too many, behind the
// reply to step. Its window has then been shown (showunasked).
[[nodiscard]] bool replytoomany(netsess& s, smtpstep step, const char* arg);

// Waits for one reply and judges it by the first character of its last line; line keeps it.
[[nodiscard]] reply await(netsess& s, smtpstep step, const char* arg, char (&line)[linebufsize]);

// Sends the step's command with its argument, then judges the reply (its last line in line).
[[nodiscard]] reply command(netsess& s, smtpstep step, const char* arg, char (&line)[linebufsize]);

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

// RSET after a refused recipient, so that the next file's MAIL FROM starts afresh: next when it
// is accepted.
[[nodiscard]] fileout resettransaction(netsess& s);
