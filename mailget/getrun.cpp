// SPDX-License-Identifier: MIT
// The steps of a retrieval run over the line session. Each step returns what the run does next;
// finish() turns that into the orderly end, the end report of a failed wait, or the run end.
#include "getrun.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "authframe.h"
#include "dirpath.h"
#include "dropfile.h"
#include "getcheck.h"
#include "getjournal.h"
#include "getpipe.h"
#include "getsize.h"
#include "keeprun.h"
#include "netframe.h"
#include "netsession.h"
#include "popdialog.h"
#include "randdraw.h"
#include "sasl.h"
#include "syncfail.h"

namespace {

constexpr std::size_t usercmdsize = 5 + optusermax;  // "USER " and a POP3.USER of 255 bytes
constexpr char authok[] = "+OK Login accepted";      // the sample of an accepted login

// POP3's words for a SASL login: "+ " a challenge, any other "+" an accepted login.
constexpr saslwords popsasl = {"+", "+", authok, longwait, nullptr, pop3linemax};

// How the run logs in: the mechanism, the name and the secret (POP.CFG's password, typed or
// stored, or the password command's line).
struct poplog {
    poplogin how = poplogin::user;
    std::string_view user;
    std::string_view secret;  // POP.CFG's password without its leading and trailing spaces, or the
                              // password command's line
    bool fromcmd = false;     // secret is the password command's line
};

// Everything a run keeps from step to step.
struct getstate {
    netsess sess;
    const char* place = "";  // popplace
    bool unsynced = false;   // message files are named but their directory not yet flushed
    popcaps caps;            // what the server's CAPA listing offered (nothing without one)
    bool uidlahead = false;  // UIDL went out behind STAT, its reply still to be read
    bool uidltried = false;  // CAPA refused under POP3.CAPA = on: UIDL is tried after STAT
    getjournal jnl;          // the fetch journal (in use only with a good UIDL listing)
    const char* acct = "";   // popacct, whose entries the journal holds
    sizelist sizes;          // the sizes the messages are held to
    bool capaok = false;     // CAPA was answered: the extended dialogue
    bool listahead = false;  // LIST went out behind STAT, its reply still to be read
    // Every reply asked for has been read whole and nothing else is owed: a byte that stands
    // unread now is one no command asked for.
    bool instep = false;
    char lastsent[usercmdsize] = "";  // the step whose reply was read last, as its window shows it
    const char* lastexpected = "";
    char line[linebufsize];  // the reply or message line last read
    passout cmdout;          // the password command's output
    keepchoice kc;           // POP3.KEEP, KEEPDAYS and MAXSIZE: what the run fetches
};

// The files stored stay: the names on disk, the journal's checkpoint. False when the directory
// cannot be flushed: its alert has been shown and the connection reset.
bool keepstored(getstate& st) {
    // The server removes what DELE marked only when it sees QUIT: the names must be on disk first.
    if (st.unsynced && !dirsync(st.place)) {
        syncfailed(st.sess, st.place);
        return false;
    }
    gjmark(st.jnl);  // one command at a time the run is the group: every file is on disk now
    return true;
}

// Before a command goes out while every reply asked for has come: a byte that stands there
// unasked is a reply too many, after which no reply can be matched to its command. The protocol
// error window names the step whose reply it followed, the connection is reset first (nothing
// more goes out), and the line is refused as a reply the dialogue cannot use.
getend unasked(getstate& st) {
    if (!st.instep || !netunasked(st.sess, st.line)) return getend::next;
    netstop(st.sess);
    protoerr(runfail::badreply, st.lastsent, st.line, st.lastexpected);
    return getend::broken;
}

// The run's end for the dialogue's outcome; the only place that ends a run once the connection
// is open (but for the break key).
[[noreturn]] void finish(getstate& st, getend out) {
    switch (out) {
    case getend::stop: runend();
    case getend::lost: endreport(st.sess); runend();
    case getend::broken: (void)keepstored(st); runend();
    case getend::next:
    case getend::orderly: break;
    }
    if (!keepstored(st)) runend();
    // The keep store once the files are on disk; while it is not written the journal answers.
    // A check writes nothing: the store stays as the last run left it.
    const bool kept = checking() || keepfinish(st.kc, st.jnl, st.sizes);
    if (unasked(st) == getend::broken) runend();
    netquit(st.sess, popaccepted);
    if (quitanswered(st.sess) && kept) gjforget(st.jnl);
    endreport(st.sess);
    bigwarn();
    runend();
}

int stepwait(const getstate& st, popstep step) {
    int secs = steptexts(step).wait;
    return secs ? secs : sockdelay(st.sess);
}

// A refused reply: the protocol error window with the command as shown (null: the step's own
// text), then the end the step calls for. A refusal of USER or PASS is a refused login; a reply
// too long to be one never is.
getend poprefused(getstate& st, popstep step, const char* cmd, bool toolong = false) {
    const popsteptexts& t = steptexts(step);
    if (toolong) st.instep = false;  // where the next reply begins is not known
    bool login = !toolong && (step == popstep::user || step == popstep::pass);
    protoerr(login ? runfail::login : runfail::badreply, t.sent ? t.sent : cmd, st.line, t.expected);
    return step == popstep::greeting ? getend::stop : getend::orderly;
}

// The reply to step (cmd as sent) has been read whole: a byte after it would be one no command
// asked for.
void answered(getstate& st, popstep step, const char* cmd) {
    const popsteptexts& t = steptexts(step);
    std::snprintf(st.lastsent, sizeof st.lastsent, "%s", t.sent ? t.sent : cmd ? cmd : "");
    st.lastexpected = t.expected;
    st.instep = true;
}

// Waits for the reply to cmd into st.line and judges it; a reply too long to be one is refused.
getend popreply(getstate& st, popstep step, const char* cmd) {
    switch (waitreply(st.sess, stepwait(st, step), st.line)) {
    case netres::ok:
        answered(st, step, cmd);
        return popaccepted(st.line) ? getend::next : poprefused(st, step, cmd);
    case netres::toolong: return poprefused(st, step, cmd, true);
    case netres::closed:
    case netres::failed: break;
    }
    return getend::lost;
}

getend popcommand(getstate& st, popstep step, const char* cmd) {
    if (getend out = unasked(st); out != getend::next) return out;
    sendline(st.sess, "%s", cmd);
    return popreply(st, step, cmd);
}

// PASS. POP.CFG's password (trimmed by the login preparation) goes in one line; a password
// command's line goes as it came, in two pieces (it may be longer than a formatted line), the
// trace seeing "PASS " first.
void sendpass(getstate& st, const poplog& lg) {
    if (!lg.fromcmd) {
        char cmd[usercmdsize];
        std::snprintf(cmd, sizeof cmd, "PASS %.*s", static_cast<int>(lg.secret.size()), lg.secret.data());
        sendline(st.sess, "%s", cmd);
        explicit_bzero(cmd, sizeof cmd);
    } else {
        sendpart(st.sess, "PASS ");
        sendtext(st.sess, lg.secret);
    }
}

getend mailcount(getstate& st, int& count, bool sent);

// LIST goes with STAT in the extended dialogue, for the sizes a RETR reply may not state.
// POP3.KEEP and MAXSIZE want it whatever CAPA said.
bool listwanted(const getstate& st) { return (st.capaok && st.sizes.check) || keepwanted(st.sess.opt); }

// After a refused STAT, the replies to the LIST and UIDL sent behind it, and their listings if
// they have them, are read and passed over, so that nothing of them is taken for the reply to QUIT.
void passahead(getstate& st) {
    const struct {
        bool* ahead;
        popstep step;
    } behind[] = {{&st.listahead, popstep::list}, {&st.uidlahead, popstep::uidl}};
    for (const auto& b : behind) {
        if (!*b.ahead) continue;
        *b.ahead = false;
        if (waitreply(st.sess, stepwait(st, b.step), st.line) != netres::ok) {
            st.instep = false;
            return;
        }
        if (popaccepted(st.line) &&
            waitreply(st.sess, stepwait(st, b.step), st.line, listgoes) != netres::ok) {
            st.instep = false;
            return;
        }
    }
}

// USER and PASS, each sent once the reply before it has come. With ahead, for a server that
// offered PIPELINING before the login, USER, PASS and STAT go in one write, LIST and UIDL behind
// them when they are wanted; the replies are read in order, and after a refused one those behind
// it are read and passed over. STAT's count is then read into count.
getend login(getstate& st, const poplog& lg, int& count, bool ahead) {
    char cmd[usercmdsize];
    status("\n  Logging In...");
    if (getend out = unasked(st); out != getend::next) return out;
    std::snprintf(cmd, sizeof cmd, "USER %.*s", static_cast<int>(lg.user.size()), lg.user.data());
    sendline(st.sess, "%s", cmd);
    // The replies after USER's, each with its step's wait.
    popstep behind[] = {popstep::pass, popstep::stat, popstep::list, popstep::uidl};
    int replies = 1;
    if (ahead) {
        sendpass(st, lg);
        sendtext(st.sess, "STAT");
        st.listahead = listwanted(st);
        if (st.listahead) sendtext(st.sess, "LIST");
        st.uidlahead = st.caps.uidl;
        if (st.uidlahead) sendtext(st.sess, "UIDL");
        replies = 2;
        if (st.listahead) behind[replies++] = popstep::list;
        if (st.uidlahead) behind[replies++] = popstep::uidl;
    }
    int next = 0;
    getend out = popreply(st, popstep::user, cmd);
    if (out == getend::next && !ahead) {
        if (out = unasked(st); out != getend::next) return out;
        sendpass(st, lg);
    }
    if (out == getend::next) {
        next = 1;
        out = popreply(st, popstep::pass, nullptr);
    }
    if (!ahead) return out;
    if (out == getend::next) {
        out = mailcount(st, count, true);
        if (out != getend::next) passahead(st);
        return out;
    }
    for (; out == getend::orderly && next < replies; ++next)
        if (waitreply(st.sess, stepwait(st, behind[next]), st.line) != netres::ok) {
            st.instep = false;
            break;
        }
    return out;
}

// AUTH PLAIN, XOAUTH2 or OAUTHBEARER in place of USER and PASS (authframe.h): the response on the
// AUTH line when the line stays within POP3's 255 octets, else after the server's "+ ".
getend authlogin(getstate& st, const poplog& lg) {
    const saslmech m = popmech(lg.how);
    // A listing with a SASL line names every mechanism the server takes: one it leaves out is
    // not tried, as mailput does for SMTP, and nothing of the secret goes out.
    if (st.caps.sasl.auth && !sasloffered(st.caps.sasl, m)) {
        const std::string expected = std::string("SASL ") + saslmechname(m);
        protoerr(runfail::badreply, "AUTH", st.caps.sasltext, expected.c_str());
        return getend::orderly;
    }
    switch (authrun(st.sess, popsasl, m, lg.user, lg.secret, st.line)) {
    case authres::ok: return getend::next;
    case authres::refused: return getend::orderly;
    case authres::lost: break;
    }
    return getend::lost;
}

// STAT: the number of waiting messages into count; with sent, STAT has gone out already.
getend mailcount(getstate& st, int& count, bool sent) {
    status("\n  Getting Status...");
    getend out = sent ? popreply(st, popstep::stat, "STAT") : popcommand(st, popstep::stat, "STAT");
    if (out != getend::next) return out;
    int n = 0;
    if (statcount(st.line, n) != statjudge::counted) {
        protoerr(runfail::badreply, "STAT", st.line, steptexts(popstep::stat).expected);
        return getend::orderly;
    }
    count = n;
    return getend::next;
}

// Waits for the reply to step's command cmd, and when it is accepted for its listing, read by
// list(secs) against one deadline of the step's wait: next once both are read, a refused reply
// included (list was then not called); a reply or a listing too long to be one is refused as any
// reply, a failed wait is lost.
template <class lister>
getend listreply(getstate& st, popstep step, const char* cmd, lister list) {
    const int secs = stepwait(st, step);
    switch (waitreply(st.sess, secs, st.line)) {
    case netres::ok: break;
    case netres::toolong: return poprefused(st, step, cmd, true);
    case netres::closed:
    case netres::failed: return getend::lost;
    }
    answered(st, step, cmd);
    if (!popaccepted(st.line)) return getend::next;
    switch (list(secs)) {
    case netres::ok: return getend::next;
    case netres::toolong: return poprefused(st, step, cmd, true);
    case netres::closed:
    case netres::failed: break;
    }
    return getend::lost;
}

// After STAT (and LIST): LIST and its listing, in the extended dialogue while sizes are checked,
// when LIST did not go out behind STAT already. A refused LIST leaves the sizes to the RETR
// replies; only a listing too long to be one or a failed wait changes the dialogue.
getend startsizes(getstate& st, int count) {
    const bool sent = st.listahead;
    st.listahead = false;
    if (!sent && (!listwanted(st) || count == 0)) return getend::next;
    if (!sent) {
        if (getend out = unasked(st); out != getend::next) return out;
        sendtext(st.sess, "LIST");
    }
    return listreply(st, popstep::list, "LIST",
                     [&](int secs) { return sizelisting(st.sizes, st.sess, secs, st.line, count); });
}

// After STAT: UIDL and the fetch journal, when CAPA offered UIDL or was refused under
// POP3.CAPA = on. Only a listing too long to be one or a failed wait changes the dialogue; without
// a journal it goes on as before. The journal is read whenever the server offers UIDL (so that
// QUIT can forget the account), but not after a UIDL tried without the offer and refused.
getend startjournal(getstate& st, int count) {
    // With UIDL gone out behind STAT (only where it was offered) its reply is read whatever the
    // count; else UIDL is sent when there is mail and it was offered or is tried.
    const bool asks = st.uidlahead || ((st.caps.uidl || st.uidltried) && count > 0);
    if (!asks) {
        if (st.caps.uidl && !checking()) gjopen(st.jnl, st.place, st.acct);
        return getend::next;
    }
    if (!st.uidlahead) {
        if (getend out = unasked(st); out != getend::next) return out;
        sendtext(st.sess, "UIDL");
    }
    bool listed = false;
    getend out = listreply(st, popstep::uidl, "UIDL", [&](int secs) {
        listed = true;
        return gjlisting(st.jnl, st.sess, secs, st.line, count);
    });
    if (out != getend::next) return out;
    if (!listed) {
        gjrefused();
        if (!st.caps.uidl) return getend::next;  // no journal for a server without it
    }
    if (!checking())
        gjopen(st.jnl, st.place, st.acct);  // the fetch sums what it stores when the listing is good
    return getend::next;
}

// The AUTH exchange, whose replies it reads itself: unasked bytes are looked for before it, and
// after it is through its last reply is the one they would follow.
getend saslogin(getstate& st, const poplog& lg) {
    if (getend out = unasked(st); out != getend::next) return out;
    st.instep = false;
    getend out = authlogin(st, lg);
    if (out == getend::next) {
        std::snprintf(st.lastsent, sizeof st.lastsent, "%s", saslsent(popmech(lg.how)));
        st.lastexpected = authok;
        st.instep = true;
    }
    return out;
}

// The TLS handshake; a failure is shown by the end report, without QUIT.
getend poptls(getstate& st) {
    if (nettls(st.sess, mailproto::pop3) == netres::ok) return getend::next;
    runfailed(runfail::tls);
    return getend::lost;
}

// STLS after the greeting, then the handshake. A refusal ends the run with QUIT: the login never
// goes out in the clear.
getend stls(getstate& st) {
    if (getend out = popcommand(st, popstep::stls, "STLS"); out != getend::next) return out;
    return poptls(st);
}

// Whether the run asks for the server's capabilities: POP3.CAPA when it is given, else whenever
// TLS is in use (a server that speaks TLS is new enough to know CAPA).
bool wantcapa(const netsess& s, tlsmode tls) {
    if (keepwanted(s.opt)) return true;  // POP3.KEEP and MAXSIZE ask as POP3.CAPA = on does
    return s.opt.has(optkey::pop3capa) ? s.opt.pop3capa : tls != tlsmode::off;
}

void capaseen(void* ctx, std::string_view text) {
    if (text == ".") return;
    if (!text.empty() && text[0] == '.') text.remove_prefix(1);
    capaline(*static_cast<popcaps*>(ctx), text);
}

// CAPA and its listing into st.caps (with sent, CAPA went out ahead of the greeting). A refusal
// means no extensions, and the dialogue goes on without them, but for UIDL tried once after STAT
// when POP3.CAPA = on asked for CAPA (some servers know UIDL and not CAPA); a listing too long to
// be one is refused as any reply.
getend capa(getstate& st, bool sent) {
    if (!sent) {
        if (getend out = unasked(st); out != getend::next) return out;
        sendtext(st.sess, "CAPA");
    }
    getend out = listreply(st, popstep::capa, "CAPA", [&](int secs) {
        st.capaok = true;
        return waitreply(st.sess, secs, st.line, listgoes, {capaseen, &st.caps});
    });
    if (out == getend::next && !st.capaok)
        st.uidltried = (st.sess.opt.has(optkey::pop3capa) && st.sess.opt.pop3capa) || keepwanted(st.sess.opt);
    return out;
}

// With POP3.KEEP or MAXSIZE: the messages the run fetches (keeprun.h); none of them is as a
// mailbox without mail.
getend choose(getstate& st, int count) {
    if (!keepwanted(st.sess.opt)) return getend::next;
    if (getend out = unasked(st); out != getend::next) return out;
    getend out = keepchoose(st.kc, st.sess, st.jnl, st.sizes, count, st.caps.pipelining ? pipedepth : 1,
                            st.line, st.place, st.acct);
    if (out != getend::next) return out;
    answered(st, popstep::top, "TOP");
    if (!st.kc.plan.items.empty()) return getend::next;
    nomail();
    return getend::orderly;
}

// The messages (getpipe.h): pipelined where the server offered PIPELINING, else one command at
// a time. The fetch looks for unasked bytes itself whenever every command sent has been answered.
getend fetchmail(getstate& st, int count) {
    if (getend out = unasked(st); out != getend::next) return out;
    st.instep = false;
    return fetchall(st.sess, st.caps.pipelining ? pipedepth : 1, st.place, count, st.unsynced, st.jnl,
                    st.sizes, st.kc.chosen ? &st.kc.plan : nullptr);
}

// mailget --check once STAT is in (st.line its reply): the count shown, QUIT next; nothing is
// fetched. With POP3.KEEP the listings are read and the store asked (keeprun.h) as a run would,
// for the count of new messages; else the replies sent behind STAT are passed over.
getend checkdone(getstate& st, int count) {
    const std::string stat = st.line;
    checkkept k;
    if (st.sess.opt.pop3keep) {
        k.keep = true;
        if (getend out = startsizes(st, count); out != getend::next) return out;
        if (getend out = startjournal(st, count); out != getend::next) return out;
        if (count > 0) {
            if (getend out = unasked(st); out != getend::next) return out;
            getend out = keepchoose(st.kc, st.sess, st.jnl, st.sizes, count,
                                    st.caps.pipelining ? pipedepth : 1, st.line, st.place, st.acct);
            if (out != getend::next) return out;
            answered(st, popstep::top, "TOP");
        }
        k.fresh = count > 0 ? keepnew(st.kc) : 0;
    } else {
        passahead(st);
    }
    checkreport(stat, count, k);
    return getend::orderly;
}

// The dialogue from the greeting to the last message.
getend dialogue(getstate& st, const poplog& lg, config& cfg) {
    if (waitopen(st.sess, sockdelay(st.sess)) != netres::ok) {
        runfailed(runfail::noconnect);
        return getend::lost;
    }
    tlsmode tls = nettlsmode(st.sess, mailproto::pop3);
    if (tls == tlsmode::on)
        if (getend out = poptls(st); out != getend::next) return out;
    // CAPA goes ahead of the greeting where nothing else may come first (no STLS): the greeting
    // decides only whether the dialogue goes on, and a server that refuses the connection closes
    // it over the command unread; the round trip the listing costs overlaps the greeting's.
    const bool capafirst = wantcapa(st.sess, tls) && tls != tlsmode::starttls;
    if (capafirst) sendtext(st.sess, "CAPA");
    if (getend out = popreply(st, popstep::greeting, nullptr); out != getend::next) return out;
    if (tls == tlsmode::starttls)
        if (getend out = stls(st); out != getend::next) return out;
    if (wantcapa(st.sess, tls))  // over STLS only now, inside TLS: nothing but STLS goes in the clear
        if (getend out = capa(st, capafirst); out != getend::next) return out;
    // USER, PASS and STAT together only where the server said it takes commands ahead, and
    // never an AUTH exchange, whose every step waits for the server's challenge.
    const bool piped = st.caps.pipelining && lg.how == poplogin::user;
    int count = 0;
    getend in = lg.how == poplogin::user ? login(st, lg, count, piped) : saslogin(st, lg);
    passwipe(st.cmdout);
    explicit_bzero(cfg.poppass, sizeof cfg.poppass);  // the secret has gone out, or never will
    if (in != getend::next) return in;
    if (!piped) {
        // STAT and LIST in one write where the server takes commands ahead.
        const bool ahead = listwanted(st) && st.caps.pipelining;
        if (ahead) {
            if (getend out = unasked(st); out != getend::next) return out;
            sendtext(st.sess, "STAT");
            sendtext(st.sess, "LIST");
            st.listahead = true;
        }
        if (getend out = mailcount(st, count, ahead); out != getend::next) {
            passahead(st);
            return out;
        }
    }
    if (checking()) return checkdone(st, count);
    if (getend out = startsizes(st, count); out != getend::next) return out;
    if (getend out = startjournal(st, count); out != getend::next) return out;
    if (count == 0) {
        nomail();
        return getend::orderly;
    }
    if (getend out = choose(st, count); out != getend::next) return out;
    return fetchmail(st, count);
}

// The login's settings, before any connection: a setting that cannot be used is named and the
// run ends; the password comes from POP3.PASSCMD when it is set, else from POP.CFG or the window.
poplog preparelogin(getstate& st, const acctsplit& acct, config& cfg) {
    std::string_view host;
    std::uint16_t port = hostport(acct.host, popport, host);
    popplan plan = popauthplan(st.sess.opt, tlsfor(st.sess.opt, mailproto::pop3, port));
    poplog lg;
    lg.how = plan.how;
    lg.user = popuser(st.sess.opt, acct.user);
    loginready r =
        preplogin(st.sess, plan.bad, plan.from, st.sess.opt.pop3passcmd, cfg, st.cmdout, lg.secret);
    if (r != loginready::ready) loginstop(mailproto::pop3, plan.bad, r);
    lg.fromcmd = plan.from == secretfrom::command;
    return lg;
}

}  // namespace

void getseed() { randseed(static_cast<std::uint32_t>(std::time(nullptr)) & 0xffffu); }

void getrun(config& cfg) {
    acctsplit acct;
    if (!splitacct(cfg.popacct, acct)) endwarned(runfail::config, "POPmail account has no @ sign");
    // A check touches no file: no lock, no sweep.
    if (!checking() && !lockrun(cfg.popplace))
        runend();        // before the sweep, which would take another run's files
    static getstate st;  // its buffers are large; one run per program
    startnet(st.sess);
    poplog lg = preparelogin(st, acct, cfg);
    if (hasbreak(acct.user) || hasbreak(cfg.poppass) || hasbreak(lg.user)) settingbreak();
    st.place = cfg.popplace;
    st.acct = cfg.popacct;
    st.sizes.check = st.sess.opt.pop3sizecheck;
    keepsettings(st.kc, st.sess.opt);
    // What a killed run left; a directory that cannot be read shows when the first file is made.
    if (!checking()) (void)dropsweep(st.place);

    if (!openhost(st.sess, acct.host, popport)) runend();
    getend out = dialogue(st, lg, cfg);
    explicit_bzero(cfg.poppass, sizeof cfg.poppass);  // also when the dialogue ended before the login
    passwipe(st.cmdout);
    finish(st, out);
}
