// SPDX-License-Identifier: MIT
// The end of a run whose message files are named but whose directory could not be flushed.
#pragma once

#include "netsession.h"

// "Unable to write to file" with the directory, then the connection is reset instead of QUIT:
// without QUIT the server deletes nothing, so every message of the run stays there for the
// next run, since the names of its files might not survive a power failure. The caller then ends the run.
void syncfailed(netsess& s, const char* popplace);
