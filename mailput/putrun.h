// SPDX-License-Identifier: MIT
// The delivery run: one SMTP connection, HELO (or EHLO, with STARTTLS and AUTH over TLS), one
// transaction per queued file, pipelined and with BDAT chunks when the EHLO reply offers them, QUIT.
#pragma once

#include "config.h"
#include "netsession.h"

// Delivers the queue of cfg over the session the frame has started, with the login MAILOPT.CFG
// asks for (POP.CFG's password unscrambled only for it, and wiped after). Every outcome has been
// shown when it returns; the caller ends the run.
void putrun(netsess& s, config& cfg);
