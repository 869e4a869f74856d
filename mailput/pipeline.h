// SPDX-License-Identifier: MIT
// The queue over the extended dialogue: commands in groups (PIPELINING, RFC 2920), and with
// CHUNKING (RFC 3030) every message as BDAT chunks, so that the queue streams with a few messages
// in flight and its replies are read as they arrive.
#pragma once

#include "config.h"
#include "mailfile.h"
#include "mailqueue.h"
#include "netsession.h"
#include "putstep.h"

// Sends the queue from the scan's entry e on, with f for each file in turn. A file is deleted
// only on a 2xx reply to its "." or BDAT LAST that is known to be its own: behind bytes that no
// command asked for (a reply too many) nothing more is deleted or sent. What the run does next: the closing sequence
// (next, close), the end report without QUIT (lost), or the end with the connection reset (halt).
[[nodiscard]] fileout pipequeue(netsess& s, const config& cfg, mailscan& scan, mailentry& e, mailfile& f,
                                bool chunking);
