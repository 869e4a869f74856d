// The delivery run: one SMTP connection, HELO (or EHLO and AUTH over TLS), one transaction per
// queued file, QUIT.
#pragma once

#include "config.h"
#include "netsession.h"

// Delivers the queue of cfg over the session the frame has started, with the login MAILOPT.CFG
// asks for (POP.CFG's password unscrambled only for it, and wiped after). Every outcome has been
// shown when it returns; the caller ends the run.
void putrun(netsess& s, config& cfg);
