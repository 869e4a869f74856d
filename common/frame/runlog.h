// SPDX-License-Identifier: MIT
// The run's log to syslog, for runs from a timer: one line for each failure (the text of its
// alert) and one line when the run ends (its exit code and what it means, and the run's tallies),
// with syslog's mail facility. Asked for by --syslog or by LOG = syslog in MAILOPT.CFG, where
// LOG = syslog:PATH names the socket (else /dev/log).
//
// Each line is one datagram in the form of RFC 3164 as the C library's syslog writes it to the
// local socket, "<PRI>Mmm dd hh:mm:ss TAG[PID]: text", sent without waiting on a socket that never
// blocks. Text from outside (a reply, a host, a path) is escaped with safetext, and no line
// carries a secret: the alerts never hold one. The log never fails the run: a socket that is
// missing or full is named once on standard error in the plain-text face (the window face says
// nothing), and the lines it could not take are lost.
#pragma once

#include <cstddef>
#include <string_view>

#include "mailopt.h"
#include "netframe.h"

// The longest line sent (RFC 3164's 1024 octets); a longer text is cut and ends in "...".
constexpr std::size_t logdatamax = 1024;

// The run's program (its tag) and whether --syslog asked for the log; framestart calls it.
void logbegin(netprog prog, bool wanted);

// MAILOPT.CFG's LOG, once the file is read: LOG = syslog turns the log on, and its PATH, if it
// names one, is the socket from now on.
void logsettings(const mailopt& o);

// One failure's line: text is the alert's, escaped here. Nothing when the log is off.
void logfailure(std::string_view text);

// The run's line, once: "end exit=CODE why=\"WORDS\"", the tallies (runtallies), and "host=" the
// host the run connected to when it did. Nothing when the log is off or the line has gone.
void logend(int code, std::string_view words, std::string_view host);
