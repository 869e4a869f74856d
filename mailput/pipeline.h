// SPDX-License-Identifier: MIT
// The transactions of a delivery run, one per queued file, with a depth: one command at a time
// (depth 1: each command waits for the reply before it, as the plain dialogue and a server without
// PIPELINING have it), or commands in groups (PIPELINING, RFC 2920), and with CHUNKING (RFC 3030)
// every message as BDAT chunks, so that the queue streams with a few messages in flight and its
// replies are read as they arrive.
#pragma once

#include "config.h"
#include "mailfile.h"
#include "mailqueue.h"
#include "netsession.h"
#include "putstep.h"

// Sends the queue from the scan's entry e on, with f for each file in turn, pipelined (and
// chunked) as ext says, else one command at a time. A file is deleted only on a 2xx reply to its
// "." or BDAT LAST that is known to be its own: one command at a time, the reply read is; in
// groups, behind bytes that no command asked for (a reply too many) nothing more is deleted or
// sent. Returns go or close for the closing sequence, lost for the end report without QUIT, or
// halt for the end with the connection reset.
[[nodiscard]] putnext putqueue(netsess& s, const config& cfg, mailscan& scan, mailentry& e, mailfile& f,
                               smtpexts ext);
