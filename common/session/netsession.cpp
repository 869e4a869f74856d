// SPDX-License-Identifier: MIT
// The line session over one non-blocking TCP socket, in the clear or through the TLS session on
// it. Every wait sleeps in pollwait() until the socket, its deadline or the break key wakes it;
// nothing here draws, reads keys or ends the program: what the user should hear of goes to the
// frame through the session's hook.
#include "netsession.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "breakkey.h"
#include "hosttext.h"
#include "linebuf.h"
#include "ptrace.h"
#include "resolver.h"
#include "sockio.h"
#include "stackcfg.h"
#include "sysio.h"

constexpr int opencap = 31;      // seconds one opening attempt may take
constexpr int lookupfactor = 4;  // a lookup without DOMAINTO gets this many sockdelays

// What the session tells the screen, through the hook the frame installs.
constexpr std::size_t linenumbermax = 24;  // ":" and a line number of any size_t, and a terminator

static void tell(netsess& s, netevent ev, const char* detail = "") {
    if (s.ui.event) s.ui.event(ev, detail);
}

void netsetui(netsess& s, const netui& ui) { s.ui = ui; }

static void seterr(netsess& s, const char* text, int syserr = 0) {
    std::snprintf(s.conn.err, sizeof s.conn.err, "%s", text);
    s.conn.syserr = syserr;
}

// Keeps a wait's result for netstatus (0, 1 or -1) and gives it as its outcome.
static netres setstatus(netsess& s, int r) {
    s.conn.last = static_cast<std::int16_t>(r);
    return r == 0 ? netres::ok : r == 1 ? netres::closed : netres::failed;
}

// --- the connection ---

static void dropconn(netsess& s, bool reset) {
    if (s.conn.fd >= 0) {
        if (reset) sockreset(s.conn.fd);
        else sysclose(s.conn.fd);
    }
    s.conn.fd = -1;
    s.sq.len = 0;
    s.conn.state = connstate::gone;
}

// The end of what we send: the transport's own first (over TLS its close_notify), then FIN. False
// while the transport's waits for the socket.
static bool sendfin(netsess& s) {
    if (!tpfinish(s.tp)) return false;
    sysshutdown(s.conn.fd, SHUT_WR);
    return true;
}

// Sends what the socket takes now, then FIN when it was asked for and the queue is out.
static void pushqueue(netsess& s) {
    if (s.conn.fd < 0 || s.sq.gone) return;
    if (s.sq.len) {
        long n = tpwrite(s.tp, s.conn.fd, {s.sq.data, s.sq.len});
        if (n < 0) {
            s.sq.gone = true;  // the rest is dropped; reading finds out why
            explicit_bzero(s.sq.data, s.sq.len);
            s.sq.len = 0;
            return;
        }
        auto sent = static_cast<std::size_t>(n);
        std::memmove(s.sq.data, s.sq.data + sent, s.sq.len - sent);
        s.sq.len -= sent;
        explicit_bzero(s.sq.data + s.sq.len, sent);  // what went out may have been a password or a token
    }
    if (!s.sq.len && s.sq.finwanted && !s.sq.finsent) s.sq.finsent = sendfin(s);
}

static bool sendable(const netsess& s) {
    return s.conn.state == connstate::open && !s.sq.gone && !s.conn.timedout;
}

// Waits, at most sockdelay seconds, until the full queue has room; false when the text is to be
// dropped (the connection went or ran out of time, which ends it).
static bool makeroom(netsess& s) {
    deadline d = deadlinein(s.cfg.sockdelay);
    for (;;) {
        pushqueue(s);
        if (!sendable(s)) return false;
        if (s.sq.len < squeuesize) return true;
        pollfd p{s.conn.fd, tpsendwants(s.tp), 0};
        if (pollwait({&p, 1}, d, false) == waitres::timeout) {
            seterr(s, "Connection timed out");
            s.conn.timedout = true;
            dropconn(s, true);
            return false;
        }
    }
}

static void queue(netsess& s, std::string_view text) {
    while (!text.empty() && sendable(s)) {
        if (s.sq.len == squeuesize && !makeroom(s)) return;
        std::size_t n = squeuesize - s.sq.len < text.size() ? squeuesize - s.sq.len : text.size();
        std::memcpy(s.sq.data + s.sq.len, text.data(), n);
        s.sq.len += n;
        text.remove_prefix(n);
    }
}

// Reads what has arrived into the receive buffer: true when something changed (bytes, the end
// of input, a failure), false when nothing is there yet.
static bool pullinput(netsess& s) {
    brkcheck();  // a server that never stops sending cannot hold off the break key
    std::span<char> room = lbroom(s.conn.rb);
    if (room.empty()) return false;
    std::size_t got = 0;
    switch (tpread(s.tp, s.conn.fd, room, got)) {
    case tpgot::data:
        lbfill(s.conn.rb, got);
        if (s.conn.quickack) sockquickack(s.conn.fd);
        return true;
    case tpgot::nothing: return false;
    case tpgot::eof: s.conn.eof = true; return true;
    case tpgot::broken: s.conn.readgone = s.sq.gone = true; return true;
    }
    return true;
}

static short wantevents(const netsess& s) {
    short ev = tpreadwants(s.tp);
    if (!s.sq.gone && (s.sq.len || (s.sq.finwanted && !s.sq.finsent))) ev |= tpsendwants(s.tp);
    return ev;
}

// True when the transport holds input that the receive buffer has room for: a wait must take it
// before it sleeps, since the socket may have nothing more to wake it.
static bool heldinput(const netsess& s) { return lbcount(s.conn.rb) < rbufsize && tppending(s.tp); }

// After a wake, the queue goes on when the socket is ready for it (over TLS, also whatever the
// session's records wait for).
static void sendafter(netsess& s, const pollfd& p) {
    if (p.revents & (POLLOUT | tpsendwants(s.tp))) pushqueue(s);
}

// --- the operations ---

netstartres netstart(netsess& s) {
    if (!resolverinit()) return netstartres::nostack;
    s.cfg = stackcfg{};
    auto bad = [](void* ctx, const setline& l) {
        char where[stackpathmax + linenumbermax];
        std::snprintf(where, sizeof where, "%.*s:%zu", static_cast<int>(l.path.size()), l.path.data(),
                      l.number);
        tell(*static_cast<netsess*>(ctx), netevent::badsetting, where);
    };
    stackload(s.cfg, {bad, &s});
    if (s.cfg.dbgproto && !ptopen(s.cfg.dbgfile)) return netstartres::notrace;
    return netstartres::ok;
}

int sockdelay(const netsess& s) { return s.cfg.sockdelay; }

// Starts the next address's attempt; false when none is left that can be started.
static bool startnext(netsess& s) {
    while (s.conn.next < s.conn.addrs.count) {
        int err = 0;
        openres r = tcpstart(s.conn.addrs.a[s.conn.next++], s.conn.fd, err);
        if (r == openres::started || r == openres::ended) {
            s.conn.attempterr = err;
            return true;
        }
        s.conn.syserr = err;  // why no attempt could be started, for netopen's caller
    }
    return false;
}

netopenres netopen(netsess& s, const char* host, std::uint16_t port) {
    if (s.conn.fd >= 0) sockreset(s.conn.fd);
    s.conn = netconn{};
    s.sq = netqueue{};
    s.rs = netreply{};
    tpplain(s.tp);
    tell(s, netevent::opening);
    std::string_view named = host;
    s.conn.port = port;
    if (!splitport(host, named, s.conn.port)) {
        s.conn.port = port;
        named = host;
    }
    if (named.size() < sizeof s.conn.host) {
        std::memcpy(s.conn.host, named.data(), named.size());
        s.conn.host[named.size()] = '\0';
    }
    char servers[nsmax * nstextmax];
    stacknslist(s.cfg, servers, sizeof servers);
    int limit = s.cfg.domainto ? s.cfg.domainto : lookupfactor * s.cfg.sockdelay;
    lookres r = hostlookup(host, port, servers, limit, s.conn.addrs);
    if (r != lookres::found) {
        if (r == lookres::interrupted) {
            brkclear();
            tell(s, netevent::interrupted);
        }
        return netopenres::unresolved;
    }
    if (!startnext(s)) return netopenres::cannot;
    s.conn.state = connstate::opening;
    return netopenres::started;
}

netres waitopen(netsess& s, int secs) {
    if (s.conn.state == connstate::open) return setstatus(s, 0);
    if (s.conn.state != connstate::opening) return setstatus(s, -1);
    deadline all = deadlinein(secs);
    bool capped = secs <= 0 || secs > opencap;
    for (;;) {
        int err = s.conn.attempterr;
        if (!err) {
            deadline d = capped ? earlier(all, deadlinein(opencap)) : all;
            pollfd p{s.conn.fd, POLLOUT, 0};
            if (pollwait({&p, 1}, d, false) == waitres::ready) {
                err = tcpresult(s.conn.fd);
                if (!err) {
                    s.conn.state = connstate::open;
                    return setstatus(s, 0);
                }
            } else if (passed(all)) {
                seterr(s, "Open timed out");
                dropconn(s, true);
                return setstatus(s, -1);
            } else {
                err = ETIMEDOUT;  // our own limit on one attempt
            }
        }
        seterr(s, openerrtext(err), err);
        if (openerricmp(err)) tell(s, netevent::unreachable, s.conn.err);
        dropconn(s, true);
        if (passed(all) || !startnext(s)) {
            s.conn.state = connstate::gone;
            return setstatus(s, -1);
        }
    }
}

static netres linetimedout(netsess& s) {
    seterr(s, "Connection timed out");
    netclose(s);
    return setstatus(s, -1);
}

// waitline against a deadline of the caller's: input that keeps arriving cannot stretch it.
static netres waitlineby(netsess& s, deadline d) {
    brkcheck();
    if (s.conn.timedout) return setstatus(s, -1);
    if (s.conn.state != connstate::open) return setstatus(s, s.conn.state == connstate::gone ? 1 : -1);
    pushqueue(s);
    for (;;) {
        if (lbready(s.conn.rb)) return setstatus(s, 0);
        if (s.conn.eof || s.conn.readgone) return setstatus(s, 1);
        if (passed(d)) return linetimedout(s);
        if (pullinput(s) || heldinput(s)) continue;
        pollfd p{s.conn.fd, wantevents(s), 0};
        if (pollwait({&p, 1}, d, false) == waitres::timeout) return linetimedout(s);
        sendafter(s, p);
    }
}

netres waitline(netsess& s, int secs) {
    // A line that stands ready is taken as waitlineby would take it, without reading the clock.
    brkcheck();
    bool idle = !s.sq.len && (!s.sq.finwanted || s.sq.finsent);
    if (s.conn.state == connstate::open && !s.conn.timedout && idle && lbready(s.conn.rb))
        return setstatus(s, 0);
    return waitlineby(s, deadlinein(secs));
}

// Throws away what has arrived; with the trace on, its whole lines are traced first.
static void discardinput(netsess& s) {
    while (pton() && lbready(s.conn.rb)) {
        char line[linebufsize];
        bool whole = true;
        std::size_t n = lbtake(s.conn.rb, line, &whole);
        ptline(ptdir::recv, {line, n}, whole);
    }
    lbdiscard(s.conn.rb);
}

// waitclose against a deadline of the caller's.
static netres waitcloseby(netsess& s, deadline d) {
    if (s.conn.state != connstate::open || s.conn.readgone || s.conn.timedout) return netres::ok;
    if (s.conn.eof && s.sq.finsent) {
        dropconn(s, false);
        return netres::ok;
    }
    for (;;) {
        pushqueue(s);
        discardinput(s);
        if (s.conn.readgone || (s.conn.eof && (!s.sq.finwanted || s.sq.finsent || s.sq.gone))) {
            dropconn(s, s.conn.readgone);
            return setstatus(s, 1);
        }
        bool more = !passed(d) && (pullinput(s) || heldinput(s));
        if (more) continue;
        pollfd p{s.conn.fd, wantevents(s), 0};
        if (passed(d) || pollwait({&p, 1}, d, false) == waitres::timeout) {
            seterr(s, "Connection timed out");
            dropconn(s, true);
            return setstatus(s, -1);
        }
    }
}

netres waitclose(netsess& s, int secs) { return waitcloseby(s, deadlinein(secs)); }

std::string_view recvview(netsess& s, bool* ended) {
    bool whole = true;
    std::string_view line;
    if (lbready(s.conn.rb)) line = lbview(s.conn.rb, &whole);
    ptline(ptdir::recv, line, whole);
    if (ended) *ended = whole;
    return line;
}

std::string_view recvrun(netsess& s) { return pton() ? std::string_view{} : lbrun(s.conn.rb); }

std::size_t recvline(netsess& s, char* buf, bool* ended) {
    bool whole = true;
    std::size_t n = 0;
    if (lbready(s.conn.rb)) n = lbtake(s.conn.rb, buf, &whole);
    else buf[0] = '\0';
    ptline(ptdir::recv, {buf, n}, whole);
    if (ended) *ended = whole;
    return n;
}

netres waitreply(netsess& s, int secs, char* buf, replymore more) {
    return waitreply(s, secs, buf, more, {});
}

netres waitreply(netsess& s, int secs, char* buf, replymore more, replywatch watch) {
    return waitreply(s, secs, buf, more, watch, replymax);
}

// A reply given up as too long: where the next one begins is not known from here on.
static netres replycut(netsess& s) {
    s.rs.cut = true;
    return netres::toolong;
}

netres waitreply(netsess& s, int secs, char* buf, replymore more, replywatch watch, std::size_t most) {
    deadline d = deadlinein(secs);
    std::size_t total = 0;  // bytes of the reply so far, line ends left out
    for (;;) {
        if (netres r = waitlineby(s, d); r != netres::ok) return r;
        bool ended = true;
        std::size_t n = recvline(s, buf, &ended);
        total += n;
        if (watch.line) watch.line(watch.ctx, {buf, n});  // a NUL in the line is shown as well
        while (!ended) {
            char rest[linebufsize];
            if (total > most) return replycut(s);
            if (netres r = waitlineby(s, d); r != netres::ok) return r;
            total += recvline(s, rest, &ended);
        }
        if (!more || !more({buf, n})) return netres::ok;
        if (total > most) return replycut(s);
    }
}

bool netunasked(netsess& s, char* buf) {
    buf[0] = '\0';
    if (s.conn.state != connstate::open || s.conn.timedout) return false;
    // Over TLS one record may take more than one read; each read takes only what has come.
    for (int reads = 0; reads < 4 && lbowed(s.conn.rb) == 0 && !s.conn.eof && !s.conn.readgone; ++reads)
        if (!pullinput(s) && !heldinput(s)) break;
    if (lbowed(s.conn.rb) == 0) return false;
    if (lbready(s.conn.rb)) {
        (void)recvline(s, buf);
        return true;
    }
    // Less than a line: what of it has come, left in the buffer.
    std::size_t n = lbcount(s.conn.rb) < linemax ? lbcount(s.conn.rb) : linemax;
    std::memcpy(buf, s.conn.rb.data + s.conn.rb.head, n);
    buf[n] = '\0';
    ptline(ptdir::recv, {buf, n}, false);
    return true;
}

bool netlineready(netsess& s) {
    if (s.conn.state != connstate::open || s.conn.timedout) return false;
    for (int reads = 0; reads < 4 && !lbready(s.conn.rb) && !s.conn.eof && !s.conn.readgone; ++reads)
        if (!pullinput(s) && !heldinput(s)) break;
    return lbready(s.conn.rb);
}

void netoutofstep(netsess& s) { s.rs.cut = true; }

void netbody(netsess& s, bool on) { lbsetmode(s.conn.rb, on ? lbmode::body : lbmode::reply); }

std::uint16_t netport(const netsess& s) { return s.conn.port; }

int sendtext(netsess& s, std::string_view text) {
    ptline(ptdir::sent, text, true);
    queue(s, text);
    queue(s, "\r\n");
    return static_cast<int>(text.size());
}

int sendsecret(netsess& s, std::string_view text) {
    ptline(ptdir::sent, text, true, true);
    queue(s, text);
    queue(s, "\r\n");
    return static_cast<int>(text.size());
}

int sendpart(netsess& s, std::string_view text) {
    ptline(ptdir::sent, text, false);
    queue(s, text);
    return static_cast<int>(text.size());
}

int sendline(netsess& s, const char* fmt, ...) {
    char buf[sendlinemax + 2];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<std::size_t>(n) > sendlinemax) {
        tell(s, netevent::overrun);
        return 0;
    }
    return sendtext(s, {buf, static_cast<std::size_t>(n)});
}

bool netsending(const netsess& s) { return sendable(s); }

void netquickack(netsess& s) { s.conn.quickack = true; }

void netpush(netsess& s) {
    if (s.conn.state == connstate::open) pushqueue(s);
}

const char* neterror(const netsess& s) { return s.conn.err; }

int netsyserr(const netsess& s) { return s.conn.syserr; }

std::int16_t netstatus(const netsess& s) { return s.conn.last; }

bool quitsent(const netsess& s) { return s.rs.quit; }

bool quitanswered(const netsess& s) { return s.rs.quitok; }

void netclose(netsess& s) {
    if (s.conn.state != connstate::open || s.sq.gone) return;
    s.sq.finwanted = true;
    pushqueue(s);
}

void netquit(netsess& s, replyaccept accepted) {
    if (!s.rs.quitqueued) netquitahead(s);
    s.rs.quit = true;
    // The reply comes before the close, and the close waits for nothing after it: over TLS no
    // more is read once the close_notify has gone out. Both share one deadline.
    deadline d = deadlinein(s.cfg.sockdelay ? s.cfg.sockdelay : drainmax);
    if (waitlineby(s, d) == netres::ok) {
        char line[linebufsize];
        std::size_t n = recvline(s, line);
        s.rs.quitok = n > 0 && !s.rs.cut && accepted({line, n});
    }
    netclose(s);
    waitcloseby(s, d);
}

void netquitahead(netsess& s) {
    tell(s, netevent::closing);
    sendline(s, "QUIT");
    s.rs.quitqueued = true;
}

void netstop(netsess& s) {
    if (s.conn.fd >= 0) sockreset(s.conn.fd);
    s.conn.fd = -1;
    if (s.conn.state != connstate::none) s.conn.state = connstate::gone;
    ptclose();
}

// --- TLS ---

tlsmode nettlsmode(const netsess& s, mailproto proto) { return tlsfor(s.opt, proto, s.conn.port); }

bool netsecure(const netsess& s) { return tpsecure(s.tp); }

// The trace's account of a TLS session, through or failed: the outcome, the version and cipher,
// the server's certificate and its fingerprint in the form the FINGERPRINT keys take.
static void tracetls(const netsess& s, const char* outcome, const char* why) {
    if (!pton()) return;
    tlsinfo t = tlsdetails(s.tp.tls);
    char text[tlsreasonmax + tlssubjectmax];
    if (why && why[0]) std::snprintf(text, sizeof text, "TLS: %s: %s", outcome, why);
    else if (t.reason[0]) std::snprintf(text, sizeof text, "TLS: %s: %s", outcome, t.reason);
    else std::snprintf(text, sizeof text, "TLS: %s", outcome);
    ptnote(text);
    if (t.version[0]) {
        std::snprintf(text, sizeof text, "TLS: %s, %s", t.version, t.cipher);
        ptnote(text);
    }
    if (t.subject[0]) {
        std::snprintf(text, sizeof text, "TLS: certificate %s", t.subject);
        ptnote(text);
    }
    if (t.fingerprint[0]) {
        std::snprintf(text, sizeof text, "TLS: fingerprint %s", t.fingerprint);
        ptnote(text);
    }
}

// A handshake that did not come through: traced, its text the session's error, the connection
// reset. why, when given, is the session's own reason in place of OpenSSL's.
static netres tlsfailed(netsess& s, tlsfail f, const char* why = nullptr) {
    if (f == tlsfail::none) f = tlsfail::handshake;
    tracetls(s, tlsfailtext(f), why);
    seterr(s, tlsfailtext(f));
    dropconn(s, true);
    return setstatus(s, -1);
}

// True when the server has sent something that was not read yet: in front of a handshake it
// would be a command injected into the clear part of the dialogue.
static bool clearleft(netsess& s) {
    (void)pullinput(s);  // what has come meanwhile, without waiting
    return lbready(s.conn.rb) || lbcount(s.conn.rb) > 0 || s.conn.eof || s.conn.readgone;
}

netres nettls(netsess& s, mailproto proto) {
    if (s.conn.state != connstate::open || tpsecure(s.tp))
        return setstatus(s, s.conn.state == connstate::gone ? 1 : -1);
    tell(s, netevent::tlsstart);
    pushqueue(s);
    if (s.sq.len) return tlsfailed(s, tlsfail::handshake, "the command before the handshake did not go out");
    if (clearleft(s)) {
        bool data = lbcount(s.conn.rb) > 0;
        return tlsfailed(s, tlsfail::handshake,
                         data ? "the server sent data in the clear after its reply"
                              : "the server closed the connection before the handshake");
    }
    bool pop3 = proto == mailproto::pop3;
    tlspeer peer;
    peer.host = s.conn.host;
    peer.cafile = s.opt.cafile;
    peer.pinned = s.opt.has(pop3 ? optkey::pop3fingerprint : optkey::smtpfingerprint);
    peer.pin = pop3 ? s.opt.pop3pin : s.opt.smtppin;
    switch (tpstarttls(s.tp, s.conn.fd, peer, s.cfg.sockdelay)) {
    case tpstartres::done: break;
    case tpstartres::failed: return tlsfailed(s, tlsfailure(s.tp.tls));
    case tpstartres::timedout:
        return tlsfailed(s, tlsfail::handshake, "the handshake did not end within the wait");
    }
    tracetls(s, "session started", nullptr);
    return setstatus(s, 0);
}
