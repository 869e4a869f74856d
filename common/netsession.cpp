// The line session over one non-blocking TCP socket. Every wait sleeps in pollwait() until the
// socket, its deadline or the break key wakes it; nothing here draws or reads keys itself.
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
#include "netframe.h"
#include "ptrace.h"
#include "resolver.h"
#include "sockio.h"
#include "stackcfg.h"
#include "sysio.h"
#include "winkit.h"

// recvline hands on what lbtake gives: the limits of the two headers are one and the same.
static_assert(linemax == rlinemax && linebufsize == rlinemax + 2);

constexpr std::size_t squeuesize = 2048;  // the send queue of the connection
constexpr std::size_t errtextmax = 80;    // the error text is a short line
constexpr int opencap = 31;               // seconds one opening attempt may take
constexpr int lookupfactor = 4;           // a lookup without DOMAINTO gets this many sockdelays
constexpr int endpausems = 2000;          // the pause after "DONE!!!"

enum class connstate {
    none,     // no connection yet
    opening,  // netopen started an attempt; waitopen finishes it
    open,     // established
    gone,     // failed, reset, or closed by waitclose
};

struct netstate {
    netui ui{};
    stackcfg cfg{};
    bool armed = false;       // netstop is registered and the break key taken over
    connstate state = connstate::none;
    int fd = -1;
    hostaddrs addrs{};
    std::size_t next = 0;     // the next address of addrs to try
    int attempterr = 0;       // the attempt under way has already failed with this errno
    linebuf rb{};
    char sq[squeuesize]{};
    std::size_t sqlen = 0;
    bool eof = false;         // the other side has closed its half
    bool sendgone = false;    // a send failed: nothing more goes out
    bool readgone = false;    // reset or broken: nothing more comes in
    bool finwanted = false;   // netclose asked for FIN once the queue is out
    bool finsent = false;
    bool timedout = false;    // sendtext gave up; the next wait returns -1
    char err[errtextmax] = "";
    std::int16_t status = 0;  // netstatus: the most recent wait's result
    bool quit = false;        // quitsent
    std::uint16_t port = 0;   // the port netopen connected to
};
static netstate ns;

// --- the screen, through the hooks ---

static void defstatus(const char* text) { ::status("%s", text); }
static void defwarnbox(const char* text) { ::warnbox(text); }
static void deftcperr(const char* text) { ::tcperr(text); }
static void defnote(const char* text) { wn_note(text); }
static void defpause(int ms) { brkpause(ms); }
static void defrestore() { wn_exit(); }

static netui withdefaults(netui ui) {
    if (!ui.status) ui.status = defstatus;
    if (!ui.warnbox) ui.warnbox = defwarnbox;
    if (!ui.tcperr) ui.tcperr = deftcperr;
    if (!ui.note) ui.note = defnote;
    if (!ui.pause) ui.pause = defpause;
    if (!ui.restore) ui.restore = defrestore;
    return ui;
}

static const netui& ui() {
    if (!ns.ui.status) ns.ui = withdefaults({});
    return ns.ui;
}

void netsetui(const netui& u) { ns.ui = withdefaults(u); }

static void seterr(const char* text) { std::snprintf(ns.err, sizeof ns.err, "%s", text); }

static int setstatus(int r) {
    ns.status = static_cast<std::int16_t>(r);
    return r;
}

// --- the connection ---

static void dropconn(bool reset) {
    if (ns.fd >= 0) {
        if (reset) sockreset(ns.fd);
        else sysclose(ns.fd);
    }
    ns.fd = -1;
    ns.sqlen = 0;
    ns.state = connstate::gone;
}

// Sends what the socket takes now, then FIN when it was asked for and the queue is out.
static void pushqueue() {
    if (ns.fd < 0 || ns.sendgone) return;
    if (ns.sqlen) {
        long n = socksend(ns.fd, {ns.sq, ns.sqlen});
        if (n < 0) {
            ns.sendgone = true;  // the rest is dropped; reading finds out why
            ns.sqlen = 0;
            return;
        }
        auto sent = static_cast<std::size_t>(n);
        std::memmove(ns.sq, ns.sq + sent, ns.sqlen - sent);
        ns.sqlen -= sent;
    }
    if (!ns.sqlen && ns.finwanted && !ns.finsent) {
        sysshutdown(ns.fd, SHUT_WR);
        ns.finsent = true;
    }
}

static bool sendable() { return ns.state == connstate::open && !ns.sendgone && !ns.timedout; }

// Waits, at most sockdelay seconds, until the full queue has room; false when the text is to be
// dropped (the connection went or ran out of time, which ends it).
static bool makeroom() {
    deadline d = deadlinein(ns.cfg.sockdelay);
    for (;;) {
        pushqueue();
        if (!sendable()) return false;
        if (ns.sqlen < squeuesize) return true;
        pollfd p{ns.fd, POLLOUT, 0};
        if (pollwait({&p, 1}, d, false) == waitres::timeout) {
            seterr("Connection timed out");
            ns.timedout = true;
            dropconn(true);
            return false;
        }
    }
}

static void queue(std::string_view text) {
    while (!text.empty() && sendable()) {
        if (ns.sqlen == squeuesize && !makeroom()) return;
        std::size_t n = squeuesize - ns.sqlen < text.size() ? squeuesize - ns.sqlen : text.size();
        std::memcpy(ns.sq + ns.sqlen, text.data(), n);
        ns.sqlen += n;
        text.remove_prefix(n);
    }
}

// Reads what has arrived into the receive buffer: true when something changed (bytes, the end
// of input, a failure), false when nothing is there yet.
static bool pullinput() {
    brkcheck();  // a server that never stops sending cannot hold off the break key
    std::span<char> room = lbroom(ns.rb);
    if (room.empty()) return false;
    long n = sockread(ns.fd, room);
    if (n > 0) {
        lbfill(ns.rb, static_cast<std::size_t>(n));
        return true;
    }
    if (n == 0) {
        ns.eof = true;
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    ns.readgone = ns.sendgone = true;
    return true;
}

static short wantevents() {
    short ev = POLLIN;
    if (!ns.sendgone && (ns.sqlen || (ns.finwanted && !ns.finsent))) ev |= POLLOUT;
    return ev;
}

// --- the operations ---

// The break key from netstart on, outside a name lookup: the connection is reset, the terminal
// given back, and the program ends.
[[noreturn]] static void onbreak();

bool netstart() {
    if (!resolverinit()) {
        // The stack cannot start: its own words, then the program stops, windows and all.
        ui().restore();
        ui().note("Unable to start the name resolver");
        ui().note("Program halted");
        std::exit(1);
    }
    ns.cfg = stackcfg{};
    stackload(ns.cfg);
    if (ns.cfg.dbgproto && !ptopen(ns.cfg.dbgfile)) {
        ui().restore();
        ui().note("ERROR:unable to open debug file!");
        std::exit(3);
    }
    if (!ns.armed) {
        ns.armed = true;
        std::atexit(netstop);
        brkinit();
        brkhandler(onbreak);
    }
    return true;
}

int sockdelay() { return ns.cfg.sockdelay; }

// Starts the next address's attempt; false when none is left that can be started.
static bool startnext() {
    while (ns.next < ns.addrs.count) {
        int err = 0;
        openres r = tcpstart(ns.addrs.a[ns.next++], ns.fd, err);
        if (r == openres::started || r == openres::ended) {
            ns.attempterr = err;
            return true;
        }
    }
    return false;
}

bool netopen(const char* host, std::uint16_t port) {
    if (ns.fd >= 0) sockreset(ns.fd);
    ui();
    netstate fresh;
    fresh.ui = ns.ui;
    fresh.cfg = ns.cfg;
    fresh.armed = ns.armed;
    ns = fresh;
    ui().status("\n  Opening Connection...");
    std::string_view named;
    ns.port = port;
    if (!splitport(host, named, ns.port)) ns.port = port;
    char servers[nsmax * nstextmax];
    stacknslist(ns.cfg, servers, sizeof servers);
    int limit = ns.cfg.domainto ? ns.cfg.domainto : lookupfactor * ns.cfg.sockdelay;
    lookres r = hostlookup(host, port, servers, limit, ns.addrs);
    if (r != lookres::found) {
        if (r == lookres::interrupted) {
            brkclear();
            ui().note("Interrupting");
        }
        char text[errtextmax + sendlinemax];
        std::snprintf(text, sizeof text, "Failed to Resolve Host %s", host);
        ui().warnbox(text);
        return false;
    }
    if (!startnext()) {
        ui().warnbox("Unable to Connect to Remote Host");
        return false;
    }
    ns.state = connstate::opening;
    return true;
}

int waitopen(int secs) {
    if (ns.state == connstate::open) return setstatus(0);
    if (ns.state != connstate::opening) return setstatus(-1);
    deadline all = deadlinein(secs);
    bool capped = secs <= 0 || secs > opencap;
    for (;;) {
        int err = ns.attempterr;
        if (!err) {
            deadline d = capped ? earlier(all, deadlinein(opencap)) : all;
            pollfd p{ns.fd, POLLOUT, 0};
            if (pollwait({&p, 1}, d, false) == waitres::ready) {
                err = tcpresult(ns.fd);
                if (!err) {
                    ns.state = connstate::open;
                    return setstatus(0);
                }
            } else if (passed(all)) {
                seterr("Open timed out");
                dropconn(true);
                return setstatus(-1);
            } else {
                err = ETIMEDOUT;  // our own limit on one attempt
            }
        }
        seterr(openerrtext(err));
        if (openerricmp(err)) {
            char text[errtextmax + 8];
            std::snprintf(text, sizeof text, "ICMP: %s", ns.err);
            ui().note(text);
        }
        dropconn(true);
        if (passed(all) || !startnext()) {
            ns.state = connstate::gone;
            return setstatus(-1);
        }
    }
}

static int linetimedout() {
    seterr("Connection timed out");
    netclose();
    return setstatus(-1);
}

// waitline against a deadline of the caller's: input that keeps arriving cannot stretch it.
static int waitlineby(deadline d) {
    brkcheck();
    if (ns.timedout) return setstatus(-1);
    if (ns.state != connstate::open) return setstatus(ns.state == connstate::gone ? 1 : -1);
    pushqueue();
    for (;;) {
        if (lbready(ns.rb)) return setstatus(0);
        if (ns.eof || ns.readgone) return setstatus(1);
        if (passed(d)) return linetimedout();
        if (pullinput()) continue;
        pollfd p{ns.fd, wantevents(), 0};
        if (pollwait({&p, 1}, d, false) == waitres::timeout) return linetimedout();
        if (p.revents & POLLOUT) pushqueue();
    }
}

int waitline(int secs) { return waitlineby(deadlinein(secs)); }

// Throws away what has arrived; with the trace on, its whole lines are traced first.
static void discardinput() {
    while (pton() && lbready(ns.rb)) {
        char line[linebufsize];
        bool whole = true;
        std::size_t n = lbtake(ns.rb, line, &whole);
        ptline(ptdir::recv, {line, n}, whole);
    }
    lbdiscard(ns.rb);
}

int waitclose(int secs) {
    if (ns.state != connstate::open || ns.readgone || ns.timedout) return 1;
    if (ns.eof && ns.finsent) {
        dropconn(false);
        return 1;
    }
    deadline d = deadlinein(secs);
    for (;;) {
        pushqueue();
        discardinput();
        if (ns.readgone || (ns.eof && (!ns.finwanted || ns.finsent || ns.sendgone))) {
            dropconn(ns.readgone);
            return setstatus(1);
        }
        bool more = !passed(d) && pullinput();
        if (more) continue;
        pollfd p{ns.fd, wantevents(), 0};
        if (passed(d) || pollwait({&p, 1}, d, false) == waitres::timeout) {
            seterr("Connection timed out");
            dropconn(true);
            return setstatus(-1);
        }
    }
}

std::size_t recvline(char* buf, bool* ended) {
    bool whole = true;
    std::size_t n = 0;
    if (lbready(ns.rb)) n = lbtake(ns.rb, buf, &whole);
    else buf[0] = '\0';
    ptline(ptdir::recv, {buf, n}, whole);
    if (ended) *ended = whole;
    return n;
}

static netres waitfailed(int r) { return r == 1 ? netres::closed : netres::timedout; }

netres waitreply(int secs, char* buf, replymore more) {
    deadline d = deadlinein(secs);
    std::size_t total = 0;  // bytes of the reply so far, line ends left out
    for (;;) {
        if (int r = waitlineby(d); r != 0) return waitfailed(r);
        bool ended = true;
        total += recvline(buf, &ended);
        while (!ended) {
            char rest[linebufsize];
            if (total > replymax) return netres::toolong;
            if (int r = waitlineby(d); r != 0) return waitfailed(r);
            total += recvline(rest, &ended);
        }
        if (!more || !more(buf)) return netres::ok;
        if (total > replymax) return netres::toolong;
    }
}

void netbody(bool on) { lbsetmode(ns.rb, on ? lbmode::body : lbmode::reply); }

std::uint16_t netport() { return ns.port; }

int sendtext(std::string_view text) {
    ptline(ptdir::sent, text, true);
    queue(text);
    queue("\r\n");
    return static_cast<int>(text.size());
}

int sendpart(std::string_view text) {
    ptline(ptdir::sent, text, false);
    queue(text);
    return static_cast<int>(text.size());
}

int sendline(const char* fmt, ...) {
    char buf[sendlinemax + 2];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<std::size_t>(n) > sendlinemax) {
        ui().note("ERROR: tcp sock_Printf overrun");
        return 0;
    }
    return sendtext({buf, static_cast<std::size_t>(n)});
}

bool netsending() { return sendable(); }

void netpush() {
    if (ns.state == connstate::open) pushqueue();
}

const char* neterror() { return ns.err; }

std::int16_t netstatus() { return ns.status; }

bool quitsent() { return ns.quit; }

void netclose() {
    if (ns.state != connstate::open || ns.sendgone) return;
    ns.finwanted = true;
    pushqueue();
}

void netquit() {
    ui().status("\n  Closing Connection...");
    sendline("QUIT");
    ns.quit = true;
    netclose();
    waitclose(ns.cfg.sockdelay ? ns.cfg.sockdelay : drainmax);
}

void endreport() {
    if (ns.quit) {
        ui().status("\n  DONE!!!");
        ui().pause(endpausems);
    } else if (ns.status == -1) {
        ui().tcperr(ns.err);
    } else if (ns.status == 1) {
        ui().warnbox("The Remote Host Closed Prematurely");
    }
}

void netstop() {
    if (ns.fd >= 0) sockreset(ns.fd);
    ns.fd = -1;
    if (ns.state != connstate::none) ns.state = connstate::gone;
    ptclose();
}

static void onbreak() {
    netstop();
    ui().restore();
    ui().note("Terminating program");
    std::exit(0);
}
