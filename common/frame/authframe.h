// SPDX-License-Identifier: MIT
// The frame's part of a login, the same for mailget and mailput: the login prepared before any
// connection (the secret taken from the password command, the password window or POP.CFG, where
// alone POP.CFG's password is unscrambled), the SASL exchange with its status line and the window
// of a refusal, and the ends of a run whose login cannot be made.
#pragma once

#include <string_view>

#include "authplan.h"
#include "config.h"
#include "netsession.h"
#include "passcmd.h"
#include "saslrun.h"

// How preparing a login came out.
enum class loginready {
    ready,        // the secret is in hand (or none is needed)
    badsetting,   // a login setting cannot be used (authbad); nothing asked or run
    notentered,   // the password window was left with ESC, or an empty line was typed
    cmdfailed,    // the password command failed, gave no output, or a line that holds a CR or a NUL
    cmdtimedout,  // the password command ran out of time
};

// Prepares a login as its plan (authplan.h) says, before any connection: bad, a setting that
// cannot be used, gives badsetting at once. With the secret from the password command cmd
// (POP3.PASSCMD or SMTP.PASSCMD), run with the stack's standard wait as its limit (passlimit) and
// the screen given back while it runs, secret is its first line in cmdout (POP.CFG's password
// wiped; a failure, no output, or a line that holds a CR or a NUL gives cmdfailed, a time-out
// cmdtimedout); from POP.CFG, the password window when askpass is set, else POP.CFG's password
// unscrambled in cfg.poppass, and secret is that password without its leading and trailing
// spaces. Without a secret (secretfrom::none) nothing is touched. The caller wipes cfg.poppass and
// cmdout after use. Returns ready, or what loginstop ends the run with; a break while the command
// runs ends the program as a break does.
[[nodiscard]] loginready preplogin(const netsess& s, authbad bad, secretfrom from, const char* cmd,
                                   config& cfg, passout& cmdout, std::string_view& secret);

// The end of a run whose login preparation did not come out ready: for badsetting the warning of
// the setting, naming the key, never a command (records runfail::mailopt, 78); for notentered
// "Password Not Entered" (runfail::temporary, 75); "Password command failed" for cmdfailed
// (runfail::config, 78) and cmdtimedout (runfail::temporary, 75).
[[noreturn]] void loginstop(mailproto proto, authbad bad, loginready r);

// How the login came out for the dialogue.
enum class authres {
    ok,       // the server accepted the login
    refused,  // the window of the refusal has been shown and its failure recorded (runfail::login;
              // a reply too long: runfail::badreply); QUIT follows
    lost,     // the connection closed or a wait failed: the end report follows, without QUIT
};

// "\n  Authenticating..." and the SASL exchange (saslrun.h) with mechanism m; line (linebufsize
// bytes) holds the last reply. A refusal shows the protocol error window with the command sent,
// the reply (for OAUTHBEARER with the server's error after it, decoded) and w.okshown.
[[nodiscard]] authres authrun(netsess& s, const saslwords& w, saslmech m, std::string_view user,
                              std::string_view secret, char* line);
