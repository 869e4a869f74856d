// SPDX-License-Identifier: MIT
#include "authframe.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "config.h"
#include "netframe.h"
#include "runfail.h"
#include "textkit.h"

namespace {

// "\n  Authenticating..." in the Status window, before AUTH.
void authstatus() { status("\n  Authenticating..."); }

// A login setting that cannot be used: its warning, naming the key (never a command), then the
// run end (records runfail::mailopt, 78), before any connection.
[[noreturn]] void authbadend(mailproto proto, authbad bad) {
    const bool pop = proto == mailproto::pop3;
    const char* text = "MAILOPT.CFG: a login setting cannot be used";
    switch (bad) {
    case authbad::none: break;
    case authbad::notls:
        text = pop ? "MAILOPT.CFG: POP3.AUTH needs TLS" : "MAILOPT.CFG: SMTP.AUTH needs TLS";
        break;
    case authbad::nocmd:
        text = pop ? "MAILOPT.CFG: xoauth2 needs POP3.PASSCMD" : "MAILOPT.CFG: xoauth2 needs SMTP.PASSCMD";
        break;
    case authbad::nocmdoauth:
        text = pop ? "MAILOPT.CFG: oauthbearer needs POP3.PASSCMD"
                   : "MAILOPT.CFG: oauthbearer needs SMTP.PASSCMD";
        break;
    case authbad::otherhost: text = "MAILOPT.CFG: SMTP.AUTH to another domain needs SMTP.PASSCMD"; break;
    }
    endwarned(runfail::mailopt, text);
}

// The password window was left with ESC: "Password Not Entered", then the run end (records
// runfail::temporary, 75).
[[noreturn]] void passnotentered() { endwarned(runfail::temporary, "Password Not Entered"); }

// The password command's line into out; cmdfailed or cmdtimedout (out wiped) when it cannot be used.
loginready cmdline(const netsess& s, const char* cmd, passout& out) {
    const bool screen = frameaside(true);
    passres r = passrun(cmd, passlimit(sockdelay(s)), out, screen);
    frameaside(false);
    // A CR or a NUL in the line could end a command early or cut the secret: never sent.
    std::string_view line(out.text, r == passres::ok ? out.len : 0);
    if (r == passres::ok && !hasbreak(line) && line.find('\0') == std::string_view::npos)
        return loginready::ready;
    if (r == passres::broken) passbreak();
    passwipe(out);
    return r == passres::timedout ? loginready::cmdtimedout : loginready::cmdfailed;
}

}  // namespace

loginready preplogin(const netsess& s, authbad bad, secretfrom from, const char* cmd, config& cfg,
                     passout& cmdout, std::string_view& secret) {
    secret = {};
    if (bad != authbad::none) return loginready::badsetting;
    switch (from) {
    case secretfrom::none: return loginready::ready;
    case secretfrom::command: {
        explicit_bzero(cfg.poppass, sizeof cfg.poppass);
        loginready r = cmdline(s, cmd, cmdout);
        if (r == loginready::ready) secret = {cmdout.text, cmdout.len};
        return r;
    }
    case secretfrom::popcfg: break;
    }
    if (cfg.askpass.get() != 0) {
        if (!askpassword(cfg.poppass)) return loginready::notentered;
    } else {
        // The one place the stored password is unscrambled. The terminator POP.CFG's loading put
        // in the field's last place went through the scramble with it: put it back, so that a
        // password as long as its field ends there and not in the fields behind it.
        cryptic(cfg.poppass);
        cfg.poppass[sizeof cfg.poppass - 1] = '\0';
    }
    secret = trim(cfg.poppass);
    return loginready::ready;
}

void loginstop(mailproto proto, authbad bad, loginready r) {
    switch (r) {
    case loginready::badsetting: authbadend(proto, bad);
    case loginready::cmdfailed: endwarned(runfail::config, "Password command failed");
    case loginready::cmdtimedout: endwarned(runfail::temporary, "Password command failed");
    case loginready::ready:
    case loginready::notentered: break;
    }
    passnotentered();
}

authres authrun(netsess& s, const saslwords& w, saslmech m, std::string_view user, std::string_view secret,
                char* line) {
    authstatus();
    char detail[linebufsize];  // OAUTHBEARER's error, which the refusal shows after the reply
    saslend end = saslrun(s, w, m, user, secret, line, detail);
    switch (end) {
    case saslend::accepted: return authres::ok;
    case saslend::lost: return authres::lost;
    case saslend::refused:
    case saslend::toolong: break;
    }
    char got[2 * linebufsize + 4];
    std::snprintf(got, sizeof got, "%s%s%s", line, detail[0] ? " " : "", detail);
    protoerr(end == saslend::toolong ? runfail::badreply : runfail::login, saslsent(m), got, w.okshown);
    return authres::refused;
}
