// SPDX-License-Identifier: MIT
// The frame's part of a login: the status line, the warning about a login setting that cannot be
// used, the password command run with the terminal given back, and the password window for
// mailput. Like the rest of the frame, it shows everything and ends the run where a login cannot
// be made; the dialogues only ask.
#pragma once

#include "authplan.h"
#include "netsession.h"
#include "passcmd.h"

// "\n  Authenticating..." in the Status window, before AUTH.
void authstatus();

// A login setting that cannot be used: its warning, naming the key (never a command), then the
// run end (records runfail::mailopt, 78), before any connection.
[[noreturn]] void authbadend(mailproto proto, authbad bad);

// The password window was left with ESC: "Password Not Entered", then the run end (records
// runfail::temporary, 75).
[[noreturn]] void passnotentered();

// Runs the password command cmd (POP3.PASSCMD or SMTP.PASSCMD) with the stack's standard wait
// as its limit (passlimit), the screen given back while it runs and drawn again after. Returns
// only with its first line in out, which the caller wipes (passwipe) after use. A failure, no
// output, or a line that holds a CR or a NUL shows "Password command failed" and ends the run
// (records runfail::config, 78; a time-out runfail::temporary, 75); a break ends the program as a
// break does.
void passcommand(const netsess& s, const char* cmd, passout& out);
