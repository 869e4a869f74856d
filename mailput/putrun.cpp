// SPDX-License-Identifier: MIT
// The steps of a delivery run over the line session, the queue and the dialogue table.
#include "putrun.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "authframe.h"
#include "mailfile.h"
#include "mailqueue.h"
#include "netframe.h"
#include "netsession.h"
#include "pipeline.h"
#include "putstep.h"
#include "retmail.h"
#include "sasl.h"
#include "smtpdialog.h"

namespace {

constexpr std::uint16_t smtpport = 25;  // the SMTP port, unless smtphost names its own
constexpr int authwait = 300;           // seconds for a reply to AUTH: a server may check slowly
constexpr char authok[] = "235 Authentication successful";  // the sample of an accepting reply

// SMTP's words for a SASL login: "334" a challenge, "235" an accepted login.
constexpr saslwords smtpsasl = {"334", "235", authok, authwait, smtpmore, 0};

// The queue, one transaction per file, one command at a time or pipelined as ext says: putqueue's
// outcome (go when there was nothing to send).
putnext sendqueue(netsess& s, const config& cfg, smtpexts ext) {
    status("\n  Searching for Mail Files...");
    mailscan scan;
    mailentry e;
    if (!findmail(scan, cfg.smtpfiles, e)) {
        warnbox(runfail::none, "Warning... Could not find any files to send!!!");
        return putnext::go;
    }
    static mailfile f;  // its read buffer is large; one file is open at a time
    // The removals not yet flushed are flushed once the queue is settled: one at a time before
    // QUIT, pipelined after it when the last file is removed once QUIT is answered.
    putnext n = putqueue(s, cfg, scan, e, f, ext);
    delsync();
    return n;
}

// What an EHLO reply offers, line by line after its first.
struct ehloseen {
    int lines = 0;
    bool starttls = false;
    bool pipelining = false;
    bool chunking = false;
    saslmechs mechs{};
    char last[linebufsize] = "";  // the reply's last line, for a window about what it lacks
};

void ehloline(void* ctx, std::string_view text) {
    auto& seen = *static_cast<ehloseen*>(ctx);
    if (seen.lines++ == 0) return;
    if (ehlooffers(text, "STARTTLS")) seen.starttls = true;
    if (ehlooffers(text, "PIPELINING")) seen.pipelining = true;
    if (ehlooffers(text, "CHUNKING")) seen.chunking = true;
    ehloauth(text, seen.mechs);
}

// EHLO and its whole reply; seen tells what it offered. go, close or lost.
putnext ehlo(netsess& s, const config& cfg, ehloseen& seen) {
    char line[linebufsize];
    sendline(s, "EHLO %s", cfg.smtphello);
    switch (waitreply(s, sockdelay(s), line, smtpmore, {ehloline, &seen})) {
    case netres::ok: break;
    case netres::toolong:
        showrefusal(runfail::badreply, smtpstep::ehlo, cfg.smtphello, line);
        return putnext::close;
    case netres::closed:
    case netres::failed: return putnext::lost;
    }
    std::memcpy(seen.last, line, sizeof seen.last);
    if (replyok(smtpstep::ehlo, line)) return putnext::go;
    showrefusal(refusalfail(smtpstep::ehlo, line), smtpstep::ehlo, cfg.smtphello, line);
    return putnext::close;
}

// The handshake: go, or lost (a failure is shown by the end report, without QUIT).
putnext handshake(netsess& s) {
    if (nettls(s, mailproto::smtp) == netres::ok) return putnext::go;
    runfailed(runfail::tls);
    return putnext::lost;
}

// Over STARTTLS: EHLO, STARTTLS, the handshake, EHLO again inside TLS. The queue is touched only
// once the session is through. A server that does not offer STARTTLS gets QUIT before it is named
// (done). go, close, lost or done.
putnext smtpstarttls(netsess& s, const config& cfg, ehloseen& again) {
    ehloseen seen;
    if (putnext n = ehlo(s, cfg, seen); n != putnext::go) return n;
    if (!seen.starttls) {
        netquit(s, quitaccepted);
        nostarttls();
        return putnext::done;
    }
    char line[linebufsize];
    if (putnext n = smtpcommand(s, smtpstep::starttls, nullptr, line); n != putnext::go) return n;
    if (putnext n = handshake(s); n != putnext::go) return n;
    return ehlo(s, cfg, again);
}

// The greeting of the session after the server's: HELO in the clear, EHLO over TLS or when
// MAILOPT.CFG asks for it; seen tells what the EHLO (inside TLS) offered. go, close, lost or done.
putnext greet(netsess& s, const config& cfg, tlsmode tls, ehloseen& seen) {
    status("\n  Saying Hello...");
    if (tls == tlsmode::starttls) return smtpstarttls(s, cfg, seen);
    if (ehlowanted(s.opt, tls)) return ehlo(s, cfg, seen);
    char line[linebufsize];
    return smtpcommand(s, smtpstep::hello, cfg.smtphello, line);
}

// The login of a run: how, as whom, and the secret (POP.CFG's password or the password
// command's line), wiped when the run is through with it.
struct smtpauth {
    smtplogin how = smtplogin::off;
    std::string_view user;
    std::string_view secret;
    passout cmdout;  // the password command's output
};

void wipeauth(smtpauth& a, config& cfg) {
    passwipe(a.cmdout);
    saslwipe(cfg.poppass);
    a.secret = {};
}

// The login after the EHLO inside TLS, with the mechanism its reply offers: go, close or lost.
putnext authenticate(netsess& s, smtpauth& a, const ehloseen& seen) {
    if (a.how == smtplogin::off) return putnext::go;
    const saslmech m = smtpmech(a.how, seen.mechs);
    if (m == saslmech::none) {
        const std::string expected = a.how == smtplogin::on
                                         ? std::string("250 AUTH PLAIN LOGIN")
                                         : std::string("250 AUTH ") + saslmechname(smtptoken(a.how));
        protoerr(runfail::badreply, "AUTH", seen.last, expected.c_str());
        return putnext::close;
    }
    char line[linebufsize];
    switch (authrun(s, smtpsasl, m, a.user, a.secret, line)) {
    case authres::ok: return putnext::go;
    case authres::refused: return putnext::close;
    case authres::lost: break;
    }
    return putnext::lost;
}

// The login's settings, before any connection: a setting that cannot be used is named and the
// run ends; the secret is fetched (the password command run, or POP.CFG's password taken).
void prepareauth(const netsess& s, config& cfg, smtpauth& a) {
    std::string_view host;
    std::uint16_t port = hostport(cfg.smtphost, smtpport, host);
    std::string_view acct = cfg.popacct;
    std::size_t at = acct.find('@');
    std::string_view acctuser = acct.substr(0, at);
    std::string_view pophost = at == std::string_view::npos ? std::string_view{} : acct.substr(at + 1);
    smtpplan plan = smtpauthplan(s.opt, pophost, host, port, tlsfor(s.opt, mailproto::smtp, port));
    a.how = plan.how;
    a.user = smtpuser(s.opt, acctuser);
    loginready r = preplogin(s, plan.bad, plan.from, s.opt.smtppasscmd, cfg, a.cmdout, a.secret);
    if (r != loginready::ready) loginstop(mailproto::smtp, plan.bad, r);
}

// The dialogue once the connection is open, from the server's greeting to the last transaction;
// the login's secret is wiped once the login is through. Its outcome ends the run (putend).
putnext putdialogue(netsess& s, config& cfg, smtpauth& auth) {
    if (waitopen(s, sockdelay(s)) != netres::ok) {
        runfailed(runfail::noconnect);
        return putnext::lost;
    }
    tlsmode tls = nettlsmode(s, mailproto::smtp);
    if (tls == tlsmode::on) {
        if (putnext n = handshake(s); n != putnext::go) return n;
    }
    char line[linebufsize];
    // A refused greeting halts: the run stops at once; the connection is reset at exit.
    if (putnext n = smtpawait(s, smtpstep::greeting, nullptr, line); n != putnext::go) return n;
    ehloseen seen;
    putnext n = greet(s, cfg, tls, seen);
    if (n == putnext::go) n = authenticate(s, auth, seen);
    wipeauth(auth, cfg);
    if (n != putnext::go) return n;
    return sendqueue(s, cfg, smtpuse(s.opt, seen.pipelining, seen.chunking));
}

// The end of the run by the dialogue's outcome: QUIT and the end report after go and close, the
// end report alone once the connection is lost, nothing more after halt and done.
void putend(netsess& s, putnext n) {
    switch (n) {
    case putnext::go:
    case putnext::close: netquit(s, quitaccepted); break;
    case putnext::lost: break;
    case putnext::halt:
    case putnext::done: return;
    }
    endreport(s);
}

}  // namespace

namespace {

const char* queuedir = "";         // smtpfiles, for the count at the run's end
constexpr int countmax = 1000000;  // a queue is counted no further

// The files the queue holds now, as a run would send them.
int queued() {
    mailscan scan;
    mailentry e;
    int n = 0;
    if (!findmail(scan, queuedir, e)) return 0;
    do ++n;
    while (n < countmax && nextmail(scan, e));
    return n;
}

}  // namespace

void putrun(netsess& s, config& cfg) {
    if (!lockrun(cfg.smtpfiles)) return;
    queuedir = cfg.smtpfiles;
    countkept(queued);
    // Unattended, an empty queue is nothing to tell and no reason to connect: cron stays quiet,
    // and a server that is down matters only when there is mail for it. The window face keeps
    // its order: connection, HELO, then the search and its warning.
    if (frameplain() && queued() == 0) return;
    static smtpauth auth;  // the password command's output is large
    prepareauth(s, cfg, auth);
    if (openhost(s, cfg.smtphost, smtpport)) putend(s, putdialogue(s, cfg, auth));
    wipeauth(auth, cfg);
}
