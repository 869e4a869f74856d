// The delivery run: one SMTP connection, HELO, one transaction per queued file, QUIT.
#pragma once

#include "config.h"

// Delivers the queue of cfg over the started network. Every outcome has been shown when it
// returns; the caller ends the run.
void putrun(const config& cfg);
