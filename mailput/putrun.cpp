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

// One step of a file's transaction: true when its reply accepts. Otherwise out says what the
// run does next, as the dialogue table has it for a refusal of the step. A file is returned only
// when the server refused it for good; a reply too long to read keeps it queued.
bool filestep(netsess& s, smtpstep step, const char* arg, mailfile& f, const mailentry& e, fileout& out) {
    char line[linebufsize];
    switch (command(s, step, arg, line)) {
    case reply::ok: return true;
    case reply::lost: out = fileout::lost; return false;
    case reply::toolong: out = fileout::close; return false;
    case reply::refused: break;
    }
    if (smtpof(step).then == refusal::giveback) {
        closemail(f);
        if (smtpfinal(line)) retmail(e.path);
        out = resettransaction(s);
    } else {
        out = fileout::close;
    }
    return false;
}

fileout transact(netsess& s, const config& cfg, mailfile& f, const mailentry& e) {
    char rcpt[rcptmax + 1];
    mailopen r = openmail(f, e.path.c_str(), e.id, rcpt);
    if (r != mailopen::notscanned) status("\n Sending %s...", e.name.c_str());
    switch (r) {
    case mailopen::notscanned: return fileout::next;  // not what the scan saw: passed over unseen
    case mailopen::cantopen: filewarn("FATAL!!! Couldn't open ", e.path, "", f.err); return fileout::close;
    case mailopen::empty:
        filewarn("", e.path, " is empty.");
        retmail(e.path);
        return fileout::next;
    case mailopen::badheader:
        filewarn("", e.path, " has bad header.");
        retmail(e.path);
        return fileout::next;
    case mailopen::opened: break;
    }
    fileout out = fileout::next;
    if (!filestep(s, smtpstep::sender, cfg.smtpret, f, e, out) ||
        !filestep(s, smtpstep::recipient, rcpt, f, e, out) ||
        !filestep(s, smtpstep::data, nullptr, f, e, out))
        return out;
    if (!sendbody(s, f)) {
        filewarn("FATAL!!! Couldn't read ", e.path, "", f.err);
        return fileout::halt;
    }
    // Bytes after the 354 and before our ".": the server cannot have answered a message it has
    // not had whole. The file stays queued, and no "." goes, which might complete it.
    if (replytoomany(s, smtpstep::data, nullptr)) return fileout::halt;
    bool delivered = filestep(s, smtpstep::finish, nullptr, f, e, out);
    closemail(f);
    if (!delivered) return out;
    delmail(e.path);
    counted(tally::sent);
    return fileout::next;
}

// What follows the queue's outcome: true for the closing sequence; false when the run ends
// without it (after the end report for a lost connection).
[[nodiscard]] bool queueend(netsess& s, fileout out) {
    switch (out) {
    case fileout::next:
    case fileout::close: return true;
    case fileout::lost: endreport(s); return false;
    case fileout::halt: return false;
    }
    return false;
}

// The queue, one transaction per file, one command at a time or pipelined as ext says. False
// when the run ends without the closing sequence (the end report, if any, has been shown).
bool sendqueue(netsess& s, const config& cfg, smtpexts ext) {
    status("\n  Searching for Mail Files...");
    mailscan scan;
    mailentry e;
    if (!findmail(scan, cfg.smtpfiles, e)) {
        warnbox("Warning... Could not find any files to send!!!");
        return true;
    }
    static mailfile f;  // its read buffer is large; one file is open at a time
    if (ext.pipelining) return queueend(s, pipequeue(s, cfg, scan, e, f, ext.chunking));
    do {
        fileout out = transact(s, cfg, f, e);
        closemail(f);
        if (out != fileout::next) return queueend(s, out);
    } while (nextmail(scan, e));
    return true;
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

// How the greeting of a TLS session came out, and so what the run does next.
enum class hello {
    ok,     // the transactions may begin
    close,  // QUIT and the end report
    lost,   // the end report without QUIT
    ended,  // QUIT has gone and the outcome has been shown: nothing more
};

// EHLO and its whole reply; seen tells what it offered.
hello ehlo(netsess& s, const config& cfg, ehloseen& seen) {
    char line[linebufsize];
    sendline(s, "EHLO %s", cfg.smtphello);
    switch (waitreply(s, sockdelay(s), line, smtpmore, {ehloline, &seen})) {
    case netres::ok: break;
    case netres::toolong:
        runfailed(runfail::badreply);
        showrefusal(smtpstep::ehlo, cfg.smtphello, line);
        return hello::close;
    case netres::closed:
    case netres::failed: return hello::lost;
    }
    std::memcpy(seen.last, line, sizeof seen.last);
    if (replyok(smtpstep::ehlo, line)) return hello::ok;
    recordrefusal(smtpstep::ehlo, line);
    showrefusal(smtpstep::ehlo, cfg.smtphello, line);
    return hello::close;
}

// The handshake: a failure is shown by the end report, without QUIT.
hello handshake(netsess& s) {
    if (nettls(s, mailproto::smtp) == netres::ok) return hello::ok;
    runfailed(runfail::tls);
    return hello::lost;
}

// Over STARTTLS: EHLO, STARTTLS, the handshake, EHLO again inside TLS. The queue is touched only
// once the session is through. A server that does not offer STARTTLS gets QUIT before it is named.
hello starttls(netsess& s, const config& cfg, ehloseen& again) {
    ehloseen seen;
    if (hello h = ehlo(s, cfg, seen); h != hello::ok) return h;
    if (!seen.starttls) {
        netquit(s);
        nostarttls();
        return hello::ended;
    }
    char line[linebufsize];
    switch (command(s, smtpstep::starttls, nullptr, line)) {
    case reply::ok: break;
    case reply::lost: return hello::lost;
    case reply::refused:
    case reply::toolong: return hello::close;
    }
    if (hello h = handshake(s); h != hello::ok) return h;
    return ehlo(s, cfg, again);
}

// The greeting of the session after the server's: HELO in the clear, EHLO over TLS or when
// MAILOPT.CFG asks for it; seen tells what the EHLO (inside TLS) offered.
hello greet(netsess& s, const config& cfg, tlsmode tls, ehloseen& seen) {
    status("\n  Saying Hello...");
    if (tls == tlsmode::starttls) return starttls(s, cfg, seen);
    if (ehlowanted(s.opt, tls)) return ehlo(s, cfg, seen);
    char line[linebufsize];
    switch (command(s, smtpstep::hello, cfg.smtphello, line)) {
    case reply::ok: return hello::ok;
    case reply::lost: return hello::lost;
    case reply::refused:
    case reply::toolong: break;
    }
    return hello::close;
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

// The login after the EHLO inside TLS, with the mechanism its reply offers.
hello authenticate(netsess& s, smtpauth& a, const ehloseen& seen) {
    if (a.how == smtplogin::off) return hello::ok;
    saslmech m = a.how != smtplogin::xoauth2 ? smtpchoose(seen.mechs)
                 : seen.mechs.xoauth2        ? saslmech::xoauth2
                                             : saslmech::none;
    if (m == saslmech::none) {
        protoerr(runfail::badreply, "AUTH", seen.last,
                 a.how == smtplogin::xoauth2 ? "250 AUTH XOAUTH2" : "250 AUTH PLAIN LOGIN");
        return hello::close;
    }
    char line[linebufsize];
    switch (authrun(s, smtpsasl, m, a.user, a.secret, line)) {
    case authres::ok: return hello::ok;
    case authres::refused: return hello::close;
    case authres::lost: break;
    }
    return hello::lost;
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

// The dialogue from the connection to QUIT; the login's secret is wiped once the login is through.
void putdialogue(netsess& s, config& cfg, smtpauth& auth) {
    if (!openhost(s, cfg.smtphost, smtpport)) return;
    char line[linebufsize];
    if (waitopen(s, sockdelay(s)) != netres::ok) {
        runfailed(runfail::noconnect);
        endreport(s);
        return;
    }
    tlsmode tls = nettlsmode(s, mailproto::smtp);
    if (tls == tlsmode::on && handshake(s) != hello::ok) {
        endreport(s);
        return;
    }
    switch (await(s, smtpstep::greeting, nullptr, line)) {
    case reply::ok: break;
    case reply::lost: endreport(s); return;
    case reply::refused:
    case reply::toolong: return;  // the run stops at once; the connection is reset at exit
    }
    ehloseen seen;
    hello h = greet(s, cfg, tls, seen);
    if (h == hello::ok) h = authenticate(s, auth, seen);
    wipeauth(auth, cfg);
    switch (h) {
    case hello::lost: endreport(s); return;
    case hello::ended: return;
    case hello::close: break;
    case hello::ok:
        if (!sendqueue(s, cfg, smtpuse(s.opt, seen.pipelining, seen.chunking))) return;
        break;
    }
    netquit(s);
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
    putdialogue(s, cfg, auth);
    wipeauth(auth, cfg);
}
