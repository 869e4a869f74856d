// The delivery run: one SMTP connection, HELO, one transaction per queued file, QUIT.
#pragma once

#include "config.h"
#include "netsession.h"

// Delivers the queue of cfg over the session the frame has started. Every outcome has been
// shown when it returns; the caller ends the run.
void putrun(netsess& s, const config& cfg);
