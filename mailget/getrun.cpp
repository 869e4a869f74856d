// SPDX-License-Identifier: MIT
// The steps of a retrieval run over the line session. Each step returns what the run does next;
// finish() turns that into the orderly end, the end report of a failed wait, or the run end.
#include "getrun.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "authframe.h"
#include "dropfile.h"
#include "getjournal.h"
#include "getpipe.h"
#include "getsize.h"
#include "netframe.h"
#include "netsession.h"
#include "popdialog.h"
#include "randdraw.h"
#include "sasl.h"
#include "syncfail.h"

namespace {

constexpr std::size_t cmdsize = 128;                 // a command line: "USER " and a 49-character name fit
constexpr std::size_t alertsize = 160;               // an alert text with a path of droppathsize in it
constexpr std::size_t usercmdsize = 5 + optusermax;  // "USER " and a POP3.USER of 255 bytes
constexpr char authok[] = "+OK Login accepted";      // the sample of an accepted login

// POP3's words for a SASL login: "+ " a challenge, any other "+" an accepted login.
constexpr saslwords popsasl = {"+", "+", authok, longwait, nullptr, pop3linemax};

// How the run logs in: the mechanism, the name and the secret (POP.CFG's password, typed or
// stored, or the password command's line).
struct poplog {
    poplogin how = poplogin::user;
    std::string_view user;
    char* cfgpass = nullptr;  // POP.CFG's password, trimmed and wiped by the USER and PASS login
    std::string_view secret;  // the password command's line (cfgpass null)
};

// How a step came out, and so what the run does next.
enum class getout {
    next,     // on to the next step
    orderly,  // the orderly end: the directory flushed, QUIT, the end report, the run end
    lost,     // a wait failed: the end report without QUIT, then the run end
    stop,     // the greeting was refused: the run end at once, the connection reset
    broken,   // the server's replies can no longer be matched to our commands, and its window has
              // been shown: what is stored stays, nothing more is sent (no QUIT), the run end
};

// Everything a run keeps from step to step.
struct getstate {
    netsess sess;
    dropfile drop;           // the message being stored; one at a time
    const char* place = "";  // popplace
    bool unsynced = false;   // message files are named but their directory not yet flushed
    // The next message's file, created while the server works on the DELE before it, so that the
    // file system's time to create a file is not added to every message's wait; its outcome is
    // reported only when that message's RETR has been accepted, as if it had been created then.
    bool dropready = false;
    dropres readyres = dropres::ok;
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
    char line[linebufsize];      // the reply or message line last read
    char retrline[linebufsize];  // the reply to the RETR of the message being read
    passout cmdout;              // the password command's output
};

// The files stored stay: the spare one removed, the names on disk, the journal's checkpoint.
void keepstored(getstate& st) {
    if (st.dropready && st.readyres == dropres::ok) dropabandon(st.drop);
    st.dropready = false;
    // The server removes what DELE marked only when it sees QUIT: the names must be on disk first.
    if (st.unsynced && !dropsync(st.place)) syncfailed(st.sess, st.place);
    gjmark(st.jnl);  // the run is the group: every file and the directory are on disk now
}

// Before a command goes out while every reply asked for has come: a byte that stands there
// unasked is a reply too many, after which no reply can be matched to its command. The protocol
// error window names the step whose reply it followed, the connection is reset first (nothing
// more goes out), and the line is refused as a reply the dialogue cannot use.
getout unasked(getstate& st) {
    if (!st.instep || !netunasked(st.sess, st.line)) return getout::next;
    runfailed(runfail::badreply);
    netstop(st.sess);
    protoerr(st.lastsent, st.line, st.lastexpected);
    return getout::broken;
}

[[noreturn]] void finish(getstate& st, getout out) {
    switch (out) {
    case getout::stop: runend();
    case getout::lost: endreport(st.sess); runend();
    case getout::broken: keepstored(st); runend();
    case getout::next:
    case getout::orderly: break;
    }
    keepstored(st);
    if (unasked(st) == getout::broken) runend();
    netquit(st.sess);
    if (quitanswered(st.sess)) gjforget(st.jnl);
    endreport(st.sess);
    runend();
}

[[noreturn]] void warnend(runfail why, const char* text) {
    runfailed(why);
    warnbox(text);
    runend();
}

int stepwait(const getstate& st, popstep step) {
    int secs = steptexts(step).wait;
    return secs ? secs : sockdelay(st.sess);
}

// A refused reply: the protocol error window with the command as shown (null: the step's own
// text), then the end the step calls for. A refusal of USER or PASS is a refused login; a reply
// too long to be one never is.
getout refused(getstate& st, popstep step, const char* cmd, bool toolong = false) {
    const popsteptexts& t = steptexts(step);
    if (toolong) st.instep = false;  // where the next reply begins is not known
    bool login = !toolong && (step == popstep::user || step == popstep::pass);
    runfailed(login ? runfail::login : runfail::badreply);
    protoerr(t.sent ? t.sent : cmd, st.line, t.expected);
    return step == popstep::greeting ? getout::stop : getout::orderly;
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
getout reply(getstate& st, popstep step, const char* cmd) {
    switch (waitreply(st.sess, stepwait(st, step), st.line)) {
    case netres::ok:
        answered(st, step, cmd);
        return popaccepted(st.line) ? getout::next : refused(st, step, cmd);
    case netres::toolong: return refused(st, step, cmd, true);
    case netres::closed:
    case netres::failed: break;
    }
    return getout::lost;
}

getout command(getstate& st, popstep step, const char* cmd) {
    if (getout out = unasked(st); out != getout::next) return out;
    sendline(st.sess, "%s", cmd);
    return reply(st, step, cmd);
}

getout writefailed(getstate& st) {
    char text[alertsize];
    std::snprintf(text, sizeof text, "Unable to write to file %s", st.drop.name);
    dropabandon(st.drop);
    runfailed(runfail::localfile);
    filefailed(text, nullptr, st.drop.err);
    return getout::orderly;
}

// Receives message lines up to the lone "." into the open drop file; bytes counts what is stored.
getout receivebody(getstate& st, std::uint64_t& bytes) {
    bodystate body;
    for (;;) {
        if (waitline(st.sess, longwait) != netres::ok) {
            dropabandon(st.drop);
            return getout::lost;
        }
        bool ended = true;
        std::size_t len = recvline(st.sess, st.line, &ended);
        bodyline b = bodypiece(body, std::string_view(st.line, len), ended);
        if (b.last) {
            netbody(st.sess, false);
            return getout::next;
        }
        bytes += b.text.size() + (b.ended ? 2 : 0);
        if (!dropput(st.drop, b.text, b.ended)) return writefailed(st);
    }
}

// At the end of message i's lines (bytes stored): a message shorter than its size came from a
// server that does not dot-stuff, and one behind whose end more stands unasked ended early the
// same way. Either is a protocol error: the file is not kept, and no DELE goes out for it or any
// later message. After a short message the rest of it is still on its way: QUIT follows, which
// removes only the messages before it, each received whole, and whose reply is not believed.
getout bodyend(getstate& st, int i, std::uint64_t bytes) {
    if (sizecheck(st.sizes, st.retrline, i, bytes) == sizeres::shortfall) {
        char cmd[cmdsize];
        std::snprintf(cmd, sizeof cmd, "RETR %d", i);
        dropabandon(st.drop);
        netoutofstep(st.sess);  // QUIT's "reply" may be a line of the message's rest
        runfailed(runfail::badreply);
        protoerr(cmd, st.retrline, steptexts(popstep::retr).expected);
        return getout::orderly;
    }
    st.instep = true;
    getout out = unasked(st);
    if (out != getout::next) dropabandon(st.drop);
    return out;
}

// Once message i has been received whole: true when an earlier run stored the same message, whose
// file is then removed instead of named. A file the journal had to look at needs the flush of the
// directory before QUIT, as one stored in this run.
bool storedbefore(getstate& st, int i, int count) {
    switch (gjknown(st.jnl, i, st.drop)) {
    case gjseen::store: return false;
    case gjseen::checked: st.unsynced = true; break;
    case gjseen::stored: break;
    }
    dropabandon(st.drop);
    status("\n  Message %d of %d already stored...", i, count);
    return true;
}

// RETR, the message stored (unless an earlier run stored it), DELE.
getout fetchone(getstate& st, int i, int count) {
    char cmd[cmdsize];
    status("\n  Requesting Message %d of %d...", i, count);
    std::snprintf(cmd, sizeof cmd, "RETR %d", i);
    if (getout out = command(st, popstep::retr, cmd); out != getout::next) return out;
    st.instep = false;       // the message is owed
    netbody(st.sess, true);  // what follows the reply is the message: only CR LF ends its lines
    std::memcpy(st.retrline, st.line, sizeof st.retrline);

    dropres opened = st.dropready ? st.readyres : dropopen(st.drop, st.place, dropdraw);
    st.dropready = false;
    if (opened != dropres::ok) {
        char text[alertsize];
        std::snprintf(text, sizeof text, "Couldn't open %s", st.drop.path);
        runfailed(runfail::localfile);
        filefailed(text, nullptr, st.drop.err);
        return getout::orderly;
    }
    status("\n  Retrieving Message %d of %d...", i, count);
    std::uint64_t bytes = 0;
    if (getout out = receivebody(st, bytes); out != getout::next) return out;
    if (getout out = bodyend(st, i, bytes); out != getout::next) return out;
    if (!storedbefore(st, i, count)) {
        if (dropcommit(st.drop, dropdraw) != dropres::ok) return writefailed(st);
        st.unsynced = true;
        gjadd(st.jnl, i, st.drop);
        counted(tally::stored);
    }

    std::snprintf(cmd, sizeof cmd, "DELE %d", i);
    if (getout out = unasked(st); out != getout::next) return out;
    sendline(st.sess, "%s", cmd);
    if (i < count) {
        netpush(st.sess);
        st.readyres = dropopen(st.drop, st.place, dropdraw);
        st.dropready = true;
    }
    return reply(st, popstep::dele, cmd);
}

// PASS. POP.CFG's password is sent without its leading and trailing spaces, and wiped; a password
// command's line goes as it came, in two pieces (it may be longer than a formatted line), the
// trace seeing "PASS " first.
void sendpass(getstate& st, const poplog& lg) {
    if (lg.cfgpass) {
        char cmd[usercmdsize];
        passtrim(lg.cfgpass);
        std::snprintf(cmd, sizeof cmd, "PASS %s", lg.cfgpass);
        explicit_bzero(lg.cfgpass, std::strlen(lg.cfgpass));
        sendline(st.sess, "%s", cmd);
        explicit_bzero(cmd, sizeof cmd);
    } else {
        sendpart(st.sess, "PASS ");
        sendtext(st.sess, lg.secret);
    }
}

getout mailcount(getstate& st, int& count, bool sent);

// USER and PASS.
getout login(getstate& st, const poplog& lg) {
    char cmd[usercmdsize];
    status("\n  Logging In...");
    std::snprintf(cmd, sizeof cmd, "USER %.*s", static_cast<int>(lg.user.size()), lg.user.data());
    if (getout out = command(st, popstep::user, cmd); out != getout::next) return out;
    if (getout out = unasked(st); out != getout::next) return out;
    sendpass(st, lg);
    return reply(st, popstep::pass, nullptr);
}

// True for every line of a listing up to its lone ".".
bool listgoes(std::string_view line) { return line != "."; }

// LIST goes with STAT in the extended dialogue, for the sizes a RETR reply may not state.
bool listwanted(const getstate& st) { return st.capaok && st.sizes.check; }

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

// USER, PASS and STAT in one write, for a server that offered PIPELINING before the login, and
// UIDL behind them when it offered UIDL; the replies are read in order, and after a refused one
// those behind it are read and passed over.
getout pipelogin(getstate& st, const poplog& lg, int& count) {
    char cmd[usercmdsize];
    status("\n  Logging In...");
    if (getout out = unasked(st); out != getout::next) return out;
    std::snprintf(cmd, sizeof cmd, "USER %.*s", static_cast<int>(lg.user.size()), lg.user.data());
    sendline(st.sess, "%s", cmd);
    sendpass(st, lg);
    sendtext(st.sess, "STAT");
    st.listahead = listwanted(st);
    if (st.listahead) sendtext(st.sess, "LIST");
    st.uidlahead = st.caps.uidl;
    if (st.uidlahead) sendtext(st.sess, "UIDL");
    // The replies after USER's, each with its step's wait.
    popstep behind[] = {popstep::pass, popstep::stat, popstep::list, popstep::uidl};
    int replies = 2;
    if (st.listahead) behind[replies++] = popstep::list;
    if (st.uidlahead) behind[replies++] = popstep::uidl;
    int next = 0;
    getout out = reply(st, popstep::user, cmd);
    if (out == getout::next) {
        next = 1;
        out = reply(st, popstep::pass, nullptr);
    }
    if (out == getout::next) {
        out = mailcount(st, count, true);
        if (out != getout::next) passahead(st);
        return out;
    }
    for (; out == getout::orderly && next < replies; ++next)
        if (waitreply(st.sess, stepwait(st, behind[next]), st.line) != netres::ok) {
            st.instep = false;
            break;
        }
    return out;
}

// AUTH PLAIN or AUTH XOAUTH2 in place of USER and PASS (authframe.h): the response on the AUTH
// line when the line stays within POP3's 255 octets, else after the server's "+ ".
getout authlogin(getstate& st, const poplog& lg) {
    const bool plain = lg.how == poplogin::plain;
    // A listing with a SASL line names every mechanism the server takes: one it leaves out is
    // not tried, as mailput does for SMTP, and nothing of the secret goes out.
    if (st.caps.sasl.auth && !(plain ? st.caps.sasl.plain : st.caps.sasl.xoauth2)) {
        protoerr(runfail::badreply, "AUTH", st.caps.sasltext, plain ? "SASL PLAIN" : "SASL XOAUTH2");
        return getout::orderly;
    }
    switch (
        authrun(st.sess, popsasl, plain ? saslmech::plain : saslmech::xoauth2, lg.user, lg.secret, st.line)) {
    case authres::ok: return getout::next;
    case authres::refused: return getout::orderly;
    case authres::lost: break;
    }
    return getout::lost;
}

// STAT: the number of waiting messages into count; with sent, STAT has gone out already.
getout mailcount(getstate& st, int& count, bool sent) {
    status("\n  Getting Status...");
    getout out = sent ? reply(st, popstep::stat, "STAT") : command(st, popstep::stat, "STAT");
    if (out != getout::next) return out;
    int n = 0;
    if (statcount(st.line, n) != statjudge::counted) {
        runfailed(runfail::badreply);
        protoerr("STAT", st.line, steptexts(popstep::stat).expected);
        return getout::orderly;
    }
    count = n;
    return getout::next;
}

// After STAT (and LIST): LIST and its listing, in the extended dialogue while sizes are checked,
// when LIST did not go out behind STAT already. A refused LIST leaves the sizes to the RETR
// replies; only a listing too long to be one or a failed wait changes the dialogue.
getout startsizes(getstate& st, int count) {
    const bool sent = st.listahead;
    st.listahead = false;
    if (!sent && (!listwanted(st) || count == 0)) return getout::next;
    if (!sent) {
        if (getout out = unasked(st); out != getout::next) return out;
        sendtext(st.sess, "LIST");
    }
    const int secs = stepwait(st, popstep::list);
    switch (waitreply(st.sess, secs, st.line)) {
    case netres::ok: break;
    case netres::toolong: return refused(st, popstep::list, "LIST", true);
    case netres::closed:
    case netres::failed: return getout::lost;
    }
    answered(st, popstep::list, "LIST");
    if (!popaccepted(st.line)) return getout::next;
    switch (sizelisting(st.sizes, st.sess, secs, st.line, count)) {
    case netres::ok: return getout::next;
    case netres::toolong: return refused(st, popstep::list, "LIST", true);
    case netres::closed:
    case netres::failed: break;
    }
    return getout::lost;
}

// After STAT: UIDL and the fetch journal, when CAPA offered UIDL or was refused under
// POP3.CAPA = on. Only a listing too long to be one or a failed wait changes the dialogue; without
// a journal it goes on as before.
getout startjournal(getstate& st, int count) {
    const bool asks = (st.caps.uidl && (count > 0 || st.uidlahead)) ||
                      (st.uidltried && count > 0);  // UIDL is read in gjstart
    if (asks && !st.uidlahead)
        if (getout out = unasked(st); out != getout::next) return out;
    gjstartres r = gjstart(st.jnl, st.sess, st.caps, stepwait(st, popstep::uidl), st.line, count, st.place,
                           st.acct, st.uidlahead, st.uidltried);
    if (asks && (r == gjstartres::on || r == gjstartres::off)) answered(st, popstep::uidl, "UIDL");
    switch (r) {
    case gjstartres::on: st.drop.summing = true; return getout::next;
    case gjstartres::off: return getout::next;
    case gjstartres::toolong: return refused(st, popstep::uidl, "UIDL", true);
    case gjstartres::lost: break;
    }
    return getout::lost;
}

// The AUTH exchange, whose replies it reads itself: unasked bytes are looked for before it, and
// after it is through its last reply is the one they would follow.
getout saslogin(getstate& st, const poplog& lg) {
    if (getout out = unasked(st); out != getout::next) return out;
    st.instep = false;
    getout out = authlogin(st, lg);
    if (out == getout::next) {
        std::snprintf(st.lastsent, sizeof st.lastsent, "%s",
                      lg.how == poplogin::plain ? "AUTH PLAIN" : "AUTH XOAUTH2");
        st.lastexpected = authok;
        st.instep = true;
    }
    return out;
}

// The TLS handshake; a failure is shown by the end report, without QUIT.
getout starttls(getstate& st) {
    if (nettls(st.sess, mailproto::pop3) == netres::ok) return getout::next;
    runfailed(runfail::tls);
    return getout::lost;
}

// STLS after the greeting, then the handshake. A refusal ends the run with QUIT: the login never
// goes out in the clear.
getout stls(getstate& st) {
    if (getout out = command(st, popstep::stls, "STLS"); out != getout::next) return out;
    return starttls(st);
}

// Whether the run asks for the server's capabilities: POP3.CAPA when it is given, else whenever
// TLS is in use (a server that speaks TLS is new enough to know CAPA).
bool wantcapa(const netsess& s, tlsmode tls) {
    return s.opt.has(optkey::pop3capa) ? s.opt.pop3capa : tls != tlsmode::off;
}

void capaseen(void* ctx, std::string_view text) {
    if (text == ".") return;
    if (!text.empty() && text[0] == '.') text.remove_prefix(1);
    capaline(*static_cast<popcaps*>(ctx), text);
}

// CAPA and its listing into st.caps. A refusal means no extensions, and the dialogue goes on
// without them, but for UIDL tried once after STAT when POP3.CAPA = on asked for CAPA (some
// servers know UIDL and not CAPA); a listing too long to be one is refused as any reply.
getout capa(getstate& st) {
    if (getout out = unasked(st); out != getout::next) return out;
    sendtext(st.sess, "CAPA");
    switch (waitreply(st.sess, stepwait(st, popstep::capa), st.line)) {
    case netres::ok: break;
    case netres::toolong: return refused(st, popstep::capa, "CAPA", true);
    case netres::closed:
    case netres::failed: return getout::lost;
    }
    answered(st, popstep::capa, "CAPA");
    if (!popaccepted(st.line)) {
        st.uidltried = st.sess.opt.has(optkey::pop3capa) && st.sess.opt.pop3capa;
        return getout::next;
    }
    st.capaok = true;
    switch (waitreply(st.sess, stepwait(st, popstep::capa), st.line, listgoes, {capaseen, &st.caps})) {
    case netres::ok: return getout::next;
    case netres::toolong: return refused(st, popstep::capa, "CAPA", true);
    case netres::closed:
    case netres::failed: break;
    }
    return getout::lost;
}

// The messages over the pipelined dialogue (getpipe.h), which looks for unasked bytes itself
// whenever every command sent has been answered.
getout pipedfetch(getstate& st, int count) {
    if (getout out = unasked(st); out != getout::next) return out;
    st.instep = false;
    switch (pipefetch(st.sess, st.place, count, st.unsynced, st.jnl, st.sizes)) {
    case pipeend::orderly: return getout::orderly;
    case pipeend::lost: return getout::lost;
    case pipeend::broken: break;
    }
    return getout::broken;
}

// The dialogue from the greeting to the last message.
getout dialogue(getstate& st, const poplog& lg) {
    if (waitopen(st.sess, sockdelay(st.sess)) != netres::ok) {
        runfailed(runfail::noconnect);
        return getout::lost;
    }
    tlsmode tls = nettlsmode(st.sess, mailproto::pop3);
    if (tls == tlsmode::on)
        if (getout out = starttls(st); out != getout::next) return out;
    if (getout out = reply(st, popstep::greeting, nullptr); out != getout::next) return out;
    if (tls == tlsmode::starttls)
        if (getout out = stls(st); out != getout::next) return out;
    if (wantcapa(st.sess, tls))  // over STLS only now, inside TLS: nothing but STLS goes in the clear
        if (getout out = capa(st); out != getout::next) return out;
    // USER, PASS and STAT together only where the server said it takes commands ahead, and
    // never an AUTH exchange, whose every step waits for the server's challenge.
    const bool piped = st.caps.pipelining && lg.how == poplogin::user;
    int count = 0;
    getout in = piped                      ? pipelogin(st, lg, count)
                : lg.how == poplogin::user ? login(st, lg)
                                           : saslogin(st, lg);
    passwipe(st.cmdout);
    if (in != getout::next) return in;
    if (!piped) {
        // STAT and LIST in one write where the server takes commands ahead.
        const bool ahead = listwanted(st) && st.caps.pipelining;
        if (ahead) {
            if (getout out = unasked(st); out != getout::next) return out;
            sendtext(st.sess, "STAT");
            sendtext(st.sess, "LIST");
            st.listahead = true;
        }
        if (getout out = mailcount(st, count, ahead); out != getout::next) {
            passahead(st);
            return out;
        }
    }
    if (getout out = startsizes(st, count); out != getout::next) return out;
    if (getout out = startjournal(st, count); out != getout::next) return out;
    if (count == 0) {
        nomail();
        return getout::orderly;
    }
    if (st.caps.pipelining) return pipedfetch(st, count);
    for (int i = 1; i <= count; ++i) {
        if (getout out = fetchone(st, i, count); out != getout::next) return out;
    }
    return getout::orderly;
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
    if (plan.from != secretfrom::command && lg.how == poplogin::user) lg.cfgpass = cfg.poppass;
    return lg;
}

}  // namespace

void getseed() { randseed(static_cast<std::uint32_t>(std::time(nullptr)) & 0xffffu); }

void getrun(config& cfg) {
    acctsplit acct;
    if (!splitacct(cfg.popacct, acct)) warnend(runfail::config, "POPmail account has no @ sign");
    if (!lockrun(cfg.popplace)) runend();  // before the sweep, which would take another run's files
    static getstate st;                    // its buffers are large; one run per program
    startnet(st.sess);
    poplog lg = preparelogin(st, acct, cfg);
    if (hasbreak(acct.user) || hasbreak(cfg.poppass) || hasbreak(lg.user)) settingbreak();
    st.place = cfg.popplace;
    st.acct = cfg.popacct;
    st.sizes.check = st.sess.opt.pop3sizecheck;
    // What a killed run left; a directory that cannot be read shows when the first file is made.
    (void)dropsweep(st.place);

    if (!openhost(st.sess, acct.host, popport)) runend();
    getout out = dialogue(st, lg);
    explicit_bzero(cfg.poppass, sizeof cfg.poppass);  // also when the dialogue ended before the login
    passwipe(st.cmdout);
    finish(st, out);
}
