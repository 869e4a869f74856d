// SPDX-License-Identifier: MIT
// The fetch. RETR commands go out ahead of their replies, a window of them at a time (one, for a
// server that takes one command at a time); the replies are read in the order the commands went.
// Each message is written to its temporary file and handed on. The window is filled again a few
// RETR commands at a time, and always before a group's files are flushed, so that the server is
// never left without work while the disk is busy. A group's files are flushed by helper threads,
// several at once, while the fetch goes on reading the messages behind them; once they are
// through, the fetch names the files one by one and flushes their directory, and only then does
// each message's DELE go out (one command at a time, each file is flushed and named at once and
// its DELE follows). When the fetch cannot go on (a refused reply, a file that cannot be written
// or named), no further command goes out: the replies in flight are read and what they bring is
// passed over.
//
// The round trips of the pipelined dialogue (PIPELINING offered, USER and PASS), each for the
// answer it waits for; nothing else waits for the server:
//   1. the connection (and with TLS from the first byte, its handshake): nothing can go before;
//   2. the greeting, with CAPA's listing behind it (CAPA went ahead of the greeting): whether
//      commands may go ahead, and UIDL for the journal, are known only from the listing (over
//      STLS: the greeting, STLS's reply before the handshake, the handshake, then CAPA alone, as
//      nothing but STLS goes in the clear);
//   3. USER, PASS, STAT, LIST and UIDL in one write: STAT's count says how many RETR commands go;
//   4. the first window of RETR commands; those that fill it again go while replies are still in
//      flight and cost no round trip of their own;
//   5. the last group's DELE commands and QUIT in one write, once the group is flushed (a DELE
//      only for a message on disk); QUIT's reply says whether the server took the DELE commands.
// A group's DELE commands before the last go while the window is still in flight. A SASL login
// waits for each challenge; without PIPELINING every command waits for the reply before it.
#include "getpipe.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "breakkey.h"
#include "dirpath.h"
#include "dropfile.h"
#include "keepstore.h"
#include "netframe.h"
#include "popdialog.h"

namespace {

// The ring's reserve for the DELE commands of a group: with fetchgroup(depth) files held, the
// window still has room for this many RETR commands.
constexpr int fetchlow(int depth) { return depth / 4; }
// The window is filled again once this many of its RETR commands have been answered, so that the
// server never runs dry while a group is sealed and the RETR commands go out a few to a write.
constexpr int refillstep(int depth) { return depth > 8 ? depth / 8 : 1; }
// Files flushed as one group at most (each is held open until then), and the bytes after which a
// group is flushed whatever its size, so that DELE does not lag far behind large messages. How a
// group is flushed was measured on this project's kind of machine (ext4), 2000 files of 4 KB
// created, written, flushed and named, five runs each: one fsync per file as it is written 0.47
// to 0.70 s; each file's writeback started once it is written (sync_file_range) and one fsync per
// file at the group's end 0.40 to 0.57 s for groups of 16 to 64; one syncfs per group before the
// fsyncs no faster (0.40 to 0.59 s); the directory's fsync at each group's end too cheap to see.
constexpr int fetchgroup(int depth) { return depth - fetchlow(depth); }
constexpr std::uint64_t groupbytes = std::uint64_t{8} << 20;
// The files of a group are flushed by this many helper threads at once, and only then named one
// by one: ext4 commits fsyncs that come together in one journal commit. 2000 files of 4 KB in
// groups of 96 (bench_mailget small, Dovecot on loopback), five interleaved rounds on this
// project's machine under the load of other work, medians: one by one 1.27 s, four at once
// 0.97 s; alone, without the fetch, 0.39 s one by one, 0.32 s four at once, 0.31 s eight at once.
// Beside the fetch instead of in its stead: 0.68 to 0.92 s against 0.63 to 0.78 s (three rounds,
// no difference to be seen on this disk), the same through the delay proxy; a slow disk's flush
// no longer stops the reading.
constexpr int flushers = 4;
// "RETR 9999999" or "DELE 9999999" with CR LF: STAT's count has at most seven digits.
constexpr std::size_t fetchcmdmax = 14;
static_assert(statcountmax <= 9999999, "a message number longer than a command of the fetch");
// Messages asked for and not yet answered for good at most: each is a RETR in flight, a file held
// for its group or a DELE in flight. Room for the window to be filled again while a group is held:
// the commands not yet answered never fill the session's send queue, so that a send never waits
// for room while the server waits for us to read its replies, and neither side can block the
// other. One command at a time there is one: the next RETR waits for the reply to the DELE before.
constexpr int fetchslots(int depth) { return depth == 1 ? 1 : 2 * depth - fetchlow(depth); }
constexpr int slotsmax = fetchslots(pipedepth);
constexpr int groupmost = fetchgroup(pipedepth);
constexpr std::size_t quitcmdsize = 6;  // "QUIT" and CR LF, which may go behind the last DELE
static_assert(slotsmax * fetchcmdmax + quitcmdsize < squeuesize, "a send of the fetch could wait");
static_assert(2 * groupmost < droplivemax, "two groups hold more files than the clean-up knows");
constexpr std::size_t alertsize = 160;  // an alert text with a path of droppathsize in it

enum class fetchcmd : std::uint8_t { retr, dele };

struct fetchentry {
    fetchcmd cmd;
    int msg;
};

// A message file written whole, waiting for its group's flush; or a message an earlier run
// stored, which has no file and waits only for its DELE to go out with the group's.
struct fetchheld {
    dropfile file;
    int msg = 0;
    bool sized = false;        // it ended with its size, or more
    bool known = false;        // an earlier run stored it: no file, its DELE with the group's
    bool dele = true;          // its DELE goes with the group's (false: it stays on the server)
    planitem* item = nullptr;  // its item of the run's plan, if there is one
};

struct fetchstate {
    netsess* s = nullptr;
    const char* place = "";
    bool* unsynced = nullptr;
    getjournal* jnl = nullptr;
    const sizelist* sizes = nullptr;
    int depth = 1;              // RETR commands in flight at most
    int slots = 1;              // fetchslots(depth)
    int group = 1;              // fetchgroup(depth)
    bool rungroup = true;       // the whole run is one group: the directory is flushed before QUIT
    int count = 0;              // messages to fetch: the plan's, or STAT's count
    int total = 0;              // STAT's count, for the status lines
    fetchplan* plan = nullptr;  // the messages to fetch; null: 1 to count, each deleted
    headsum heads;              // the header block of the message being read
    int nextretr = 1;           // the next message to ask for (its place in the plan)
    int inflight = 0;           // RETR commands whose message has not been read to its end
    fetchentry ring[slotsmax]{};
    int head = 0;    // the oldest command not yet answered
    int queued = 0;  // commands not yet answered
    fetchheld groups[2][groupmost];
    fetchheld* held = groups[0];  // the group being gathered
    int nheld = 0;
    std::uint64_t heldbytes = 0;
    // The group whose files are being flushed beside the fetch (nflush of them), named and its
    // DELE commands sent once the helpers are through (flushend). The helpers touch nothing but
    // the files in flushing; left counts those not yet flushed.
    fetchheld* flush = groups[1];
    int nflush = 0;
    dropfile* flushing[groupmost]{};
    int nflushing = 0;
    std::atomic<int> nextflush{0};
    std::atomic<int> left{0};
    std::thread helpers[flushers];
    int started = 0;
    bool stopped = false;   // no further command goes out
    bool inbody = false;    // a message's lines are being read
    bool quitting = false;  // QUIT has gone behind the last DELE commands: its reply comes last
    // The next message's file, made while the server works on a DELE with no RETR in flight, so
    // that the file system's time to create a file is not added to every message's wait; its
    // outcome is reported only when that message's RETR has been accepted, as if made then.
    bool ready = false;
    dropres readyres = dropres::ok;
    bodystate body;
    dropwriter drop;                     // the message being written
    fetchentry last{fetchcmd::retr, 0};  // the command whose reply was read last (msg 0: none yet)
    char line[linebufsize];
    char retrline[linebufsize];  // the reply to the RETR of the message being read
};

// ---- a file named, a group flushed ----

// A held file has just been flushed, closed and given its name (its entry went before).
void filenamed(fetchstate& p, fetchheld& h) {
    *p.unsynced = true;
    counted(tally::stored);
    if (h.item) h.item->end = planend::stored;
    if (!h.dele) counted(tally::kept);
}

// The files of a group and then their directory have just been flushed: every file named so far
// is on disk under its name.
void groupflushed(fetchstate& p) {
    *p.unsynced = false;
    gjmark(*p.jnl);
}

// ---- commands and replies ----

void sendcmd(fetchstate& p, fetchcmd cmd, int msg) {
    if (cmd == fetchcmd::retr) sendline(*p.s, "RETR %d", msg);
    else sendline(*p.s, "DELE %d", msg);
    p.ring[(p.head + p.queued) % p.slots] = {cmd, msg};
    ++p.queued;
}

fetchentry nextreply(fetchstate& p) {
    fetchentry e = p.ring[p.head];
    p.head = (p.head + 1) % p.slots;
    --p.queued;
    p.last = e;
    return e;
}

// The command e as the protocol error window shows it.
void shown(const fetchentry& e, char (&sent)[fetchcmdmax + 1]) {
    std::snprintf(sent, sizeof sent, "%s %d", e.cmd == fetchcmd::retr ? "RETR" : "DELE", e.msg);
}

popstep stepof(fetchcmd cmd) { return cmd == fetchcmd::retr ? popstep::retr : popstep::dele; }

// The number of the message at place i (from 1) of the run's messages.
int planmsg(const fetchstate& p, int i) {
    return p.plan ? p.plan->items[static_cast<std::size_t>(i - 1)].msg : i;
}

// The plan's item of message msg, or null.
planitem* itemof(fetchstate& p, int msg) {
    if (!p.plan) return nullptr;
    auto& v = p.plan->items;
    auto it = std::lower_bound(v.begin(), v.end(), msg, [](const planitem& a, int m) { return a.msg < m; });
    return it != v.end() && it->msg == msg ? &*it : nullptr;
}

// RETR for the next messages while the window has room and the messages not yet answered for
// good (RETR in flight, files held, DELE in flight) are fewer than the slots: a held file's DELE
// takes the slot its RETR had, so the ring never overflows.
void refill(fetchstate& p) {
    while (!p.stopped && p.nextretr <= p.count && p.inflight < p.depth &&
           p.queued + p.nheld + p.nflush < p.slots) {
        sendcmd(p, fetchcmd::retr, planmsg(p, p.nextretr++));
        ++p.inflight;
    }
}

int replywait(const netsess& s, fetchcmd cmd) {
    int secs = steptexts(stepof(cmd)).wait;
    return secs ? secs : sockdelay(s);
}

// The alerts of a message file, each written once.
void unopened(const dropfile& f) {
    char text[alertsize];
    std::snprintf(text, sizeof text, "Couldn't open %s", f.path);
    filefailed(runfail::localfile, text, nullptr, f.err);
}

void unwritable(const char* name, int err) {
    char text[alertsize];
    std::snprintf(text, sizeof text, "Unable to write to file %s", name);
    filefailed(runfail::localfile, text, nullptr, err);
}

// The held files given up: their messages stay on the server.
void giveupheld(fetchstate& p) {
    for (int k = 0; k < p.nheld; ++k) dropabandon(p.held[k].file);
    p.nheld = 0;
    p.heldbytes = 0;
}

// Every command sent has been answered: a byte that stands unread now is one no command asked
// for, after which no reply can be matched to its command. The protocol error window names the
// command whose reply it followed; the connection is reset first, so nothing more goes out. Where
// the replies went out of step is not known: the held files are given up (their messages stay on
// the server). False when nothing stands there.
bool unaskedstop(fetchstate& p) {
    if (p.last.msg == 0 || p.quitting || !netunasked(*p.s, p.line)) return false;
    char sent[fetchcmdmax + 1];
    shown(p.last, sent);
    netstop(*p.s);
    protoerr(runfail::badreply, sent, p.line, steptexts(stepof(p.last.cmd)).expected);
    p.stopped = true;
    giveupheld(p);
    return true;
}

// ---- the group ----

// The files of a group flushed flushers at a time, each outcome left in its file for dropseal
// (a file flushed already, and one an earlier run stored, are passed over). The helpers touch
// nothing but their files. flushstart starts them and returns: the fetch goes on reading while
// the disk works; flushjoin takes what is left itself and joins them. A helper that cannot be
// started leaves its share to the others. They start with every signal blocked, so that the
// break key and the signals that end a run reach the fetch alone, and the break joins them
// before the run ends (brkbefore).
void flushwork(fetchstate& p) {
    for (int i; (i = p.nextflush.fetch_add(1)) < p.nflushing;) {
        dropflush(*p.flushing[i]);
        p.left.fetch_sub(1);
    }
}

void flushstart(fetchstate& p, fetchheld* g, int n) {
    p.nflushing = 0;
    for (int k = 0; k < n; ++k)
        if (!g[k].known && !g[k].file.flushed) p.flushing[p.nflushing++] = &g[k].file;
    p.nextflush = 0;
    p.started = 0;
    if (p.nflushing < 2) p.nflushing = 0;  // dropseal flushes a lone file itself, as it names it
    p.left = p.nflushing;
    if (p.nflushing == 0) return;
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was);
    for (auto& h : p.helpers) {
        try {
            h = std::thread(flushwork, std::ref(p));
        } catch (const std::system_error&) {
            break;
        }
        ++p.started;
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

void flushjoin(fetchstate& p) {
    flushwork(p);
    for (int k = 0; k < p.started; ++k) p.helpers[k].join();
    p.started = 0;
    p.nflushing = 0;
}

fetchstate fetch;  // its buffers are large; one run per program

// A break while files are flushed beside the fetch: the helpers are joined before the run ends
// (the files are not named: the next run stores their messages again).
void flushbreak() { flushjoin(fetch); }

// A group's seal, in the order journal.h states: the journal's entries of its files written and
// flushed, the files flushed (unless flushstart did) and each named, then, when the group ends
// here (not with one command at a time, whose group is the run), the directory flushed and the
// checkpoint; last, with dele, the DELE of each named file and of each message stored before. A
// file that cannot be flushed or named is given up with its alert, the files behind it too (their
// messages stay on the server, as do those stored before behind it), the journal is written no
// more, and nothing more is asked for: orderly then. broken when a byte stands unasked before the
// DELE commands would go; else next.
getend sealgroup(fetchstate& p, fetchheld* g, int n, bool dele) {
    int ready = 0;  // the group's first messages, whose DELE may go
    bool ok = true;
    for (int k = 0; k < n; ++k)
        if (!g[k].known) gjadd(*p.jnl, g[k].msg, g[k].file);
    gjflush(*p.jnl);
    if (!p.rungroup) {
        flushstart(p, g, n);
        flushjoin(p);
    }
    for (int k = 0; k < n; ++k) {
        fetchheld& h = g[k];
        if (h.known) {
            if (ok) ++ready;
            continue;
        }
        if (!ok) {
            dropabandon(h.file);
            continue;
        }
        gjnaming(*p.jnl, h.msg, h.file);
        if (dropseal(h.file, gjdraw) != dropres::ok) {
            unwritable(h.file.name, h.file.err);
            gjhalt(*p.jnl);
            ok = false;
        } else {
            filenamed(p, h);
            ++ready;
        }
    }
    // A directory that cannot be flushed now leaves unsynced set: the flush before QUIT decides.
    if (!p.rungroup && *p.unsynced && dirsync(p.place)) groupflushed(p);
    if (!ok) p.stopped = true;
    if (dele && ready > 0 && p.queued == 0 && unaskedstop(p)) return getend::broken;
    if (dele)
        for (int k = 0; k < ready; ++k)
            if (g[k].dele) sendcmd(p, fetchcmd::dele, g[k].msg);
    return ok ? getend::next : getend::orderly;
}

// The seal of the group being flushed beside the fetch, once its helpers are joined: next when
// there is none.
getend flushend(fetchstate& p, bool dele) {
    if (p.nflush == 0) return getend::next;
    flushjoin(p);
    const int n = p.nflush;
    p.nflush = 0;
    return sealgroup(p, p.flush, n, dele);
}

// The held group's seal, after the group flushed beside the fetch, if any, has been sealed; when
// that one fails, the held files are given up with it.
getend groupseal(fetchstate& p, bool dele) {
    getend out = flushend(p, dele);
    const int n = p.nheld;
    p.nheld = 0;
    p.heldbytes = 0;
    if (out == getend::next) return sealgroup(p, p.held, n, dele);
    for (int k = 0; k < n; ++k) dropabandon(p.held[k].file);
    return out;
}

// Whether the held group is sealed before the next reply is read: when it is full, holds
// groupbytes, or no message is left in flight.
bool sealdue(const fetchstate& p) {
    if (p.nheld == 0) return false;
    return p.nheld >= p.group || p.heldbytes >= groupbytes || p.inflight == 0;
}

// Whether the window is filled again now: one command at a time once nothing is in flight,
// else once refillstep of its RETR commands have been answered.
bool refilldue(const fetchstate& p) {
    return p.depth == 1 ? p.inflight == 0 : p.inflight <= p.depth - refillstep(p.depth);
}

// The held group's seal, with the window filled first and those RETR commands sent, so that the
// server goes on with the messages behind while the disk works. One command at a time it is
// sealed at once. Else, once the group flushed before it is sealed (waited for, if need be), its
// files are flushed beside the fetch, and the fetch goes on reading; flushend names them and
// sends their DELE commands when the helpers are through, or at once when nothing is in flight.
getend sealnow(fetchstate& p) {
    if (refilldue(p)) refill(p);
    if (p.rungroup) return groupseal(p, true);
    if (getend out = flushend(p, true); out != getend::next) {
        giveupheld(p);
        return out;
    }
    netpush(*p.s);  // the RETR commands, and the DELE commands of the group flushed before
    std::swap(p.held, p.flush);
    p.nflush = p.nheld;
    p.nheld = 0;
    p.heldbytes = 0;
    flushstart(p, p.flush, p.nflush);
    return p.inflight > 0 ? getend::next : flushend(p, true);
}

// Whether the group flushed beside the fetch is sealed now: once its helpers are through, or
// when nothing is left to read meanwhile.
bool flushdue(const fetchstate& p) { return p.nflush > 0 && (p.queued == 0 || p.left.load() == 0); }

// ---- message bodies ----

// Reads message lines up to the lone "." into the drop file, or with keep false passes over them.
// next once the lone "." has been read; lost when a wait failed; orderly when a write to the file
// failed (the rest of the message still to come).
getend readbody(fetchstate& p, bool keep, std::uint64_t& bytes) {
    for (;;) {
        if (waitline(*p.s, longwait) != netres::ok) return getend::lost;
        if (p.body.linestart) {
            // Lines without a period at their start are stored as they came: all of them at once.
            std::string_view run = recvrun(*p.s);
            if (!run.empty()) {
                headrun(p.heads, run);
                if (!keep) continue;
                bytes += run.size();
                if (!dropput(p.drop, run, false)) return getend::orderly;
                continue;
            }
        }
        bool ended = true;
        std::string_view piece = recvview(*p.s, &ended);
        bodyline b = bodypiece(p.body, piece, ended);
        if (!b.last) headfeed(p.heads, b.text, b.ended);
        if (b.last) {
            netbody(*p.s, false);
            p.inbody = false;
            return getend::next;
        }
        if (!keep) continue;
        bytes += b.text.size() + (b.ended ? 2 : 0);
        if (!dropput(p.drop, b.text, b.ended)) return getend::orderly;
    }
}

// The start of a message's lines after its accepted RETR reply.
void bodystart(fetchstate& p) {
    netbody(*p.s, true);  // only CR LF ends a message's lines
    p.body = {};
    p.heads = {};
    p.inbody = true;
}

// ---- the ends ----

// A wait failed: what is complete is kept without DELE (the server, which sees no QUIT, keeps
// every message of the run), the file being written is removed.
getend lostend(fetchstate& p) {
    dropabandon(p.drop.file);
    (void)groupseal(p, false);
    return getend::lost;
}

// Nothing more is sent: the rest of the message being read and the replies in flight are read
// and passed over; a message whose RETR is accepted there is not stored. One command at a time,
// the rest of a message is left to QUIT, which follows at once: the line read as its reply may be
// one of the message's, so QUIT is not taken as answered (the journal keeps the account).
getend fetchdrain(fetchstate& p) {
    p.stopped = true;
    if (p.inbody && p.depth == 1) {
        netoutofstep(*p.s);
        return getend::orderly;
    }
    std::uint64_t bytes = 0;
    if (p.inbody && readbody(p, false, bytes) != getend::next) return getend::lost;
    while (p.queued > 0) {
        fetchentry e = nextreply(p);
        switch (waitreply(*p.s, replywait(*p.s, e.cmd), p.line)) {
        case netres::ok: break;
        case netres::toolong: return getend::orderly;  // QUIT and its close pass over the rest
        case netres::closed:
        case netres::failed: return getend::lost;
        }
        if (e.cmd != fetchcmd::retr || !popaccepted(p.line)) continue;
        bodystart(p);
        if (readbody(p, false, bytes) != getend::next) return getend::lost;
    }
    return unaskedstop(p) ? getend::broken : getend::orderly;
}

// A refused reply: the protocol error window with the command; what is complete is kept without
// DELE (its message stays on the server), then the drain. After a reply too long to be one, where
// the next reply begins is not known: QUIT and its close pass over the rest.
getend fetchrefused(fetchstate& p, fetchcmd cmd, int msg, bool toolong) {
    char sent[fetchcmdmax + 1];
    shown({cmd, msg}, sent);
    protoerr(runfail::badreply, sent, p.line, steptexts(stepof(cmd)).expected);
    p.stopped = true;
    (void)groupseal(p, false);
    return toolong ? getend::orderly : fetchdrain(p);
}

// A file that cannot be made or written: its alert has been shown; the files before it are
// flushed and deleted on the server as they would have been, then the drain.
getend localstop(fetchstate& p) {
    p.stopped = true;
    if (groupseal(p, true) == getend::broken) return getend::broken;
    return fetchdrain(p);
}

// At the end of message msg's lines (bytes stored): how it compares with its size. One that
// ended shorter, as from a server that does not dot-stuff, has its window; its file is not kept.
sizeres sizeheld(fetchstate& p, int msg, std::uint64_t bytes) {
    sizeres r = sizecheck(*p.sizes, p.retrline, msg, bytes);
    if (r != sizeres::shortfall) return r;
    char sent[fetchcmdmax + 1];
    shown({fetchcmd::retr, msg}, sent);
    dropabandon(p.drop.file);
    netoutofstep(*p.s);  // QUIT's "reply" may be a line of the message's rest
    protoerr(runfail::badreply, sent, p.retrline, steptexts(popstep::retr).expected);
    return r;
}

// A message shorter than its size: what follows it would pass for the replies in flight, so none
// is read. The messages before it are the server's own, read in step: when every one held came
// with its size, their files are named and their DELE commands go, as one command at a time
// they would have; else the files are kept without DELE. QUIT passes over the rest, and removes
// only what DELE commands marked, each of a message received whole and on disk.
getend shortstop(fetchstate& p) {
    p.stopped = true;
    bool sized = true;
    for (int k = 0; k < p.nheld; ++k) sized = sized && p.held[k].sized;
    for (int k = 0; k < p.nflush; ++k) sized = sized && p.flush[k].sized;
    (void)groupseal(p, sized);
    return getend::orderly;
}

// ---- one reply ----

// Waits for the reply to cmd msg and judges it: next when it is accepted, else the end that its
// refusal or the failed wait brings.
getend judged(fetchstate& p, fetchcmd cmd, int msg) {
    switch (waitreply(*p.s, replywait(*p.s, cmd), p.line)) {
    case netres::ok: break;
    case netres::toolong: return fetchrefused(p, cmd, msg, true);
    case netres::closed:
    case netres::failed: return lostend(p);
    }
    return popaccepted(p.line) ? getend::next : fetchrefused(p, cmd, msg, false);
}

// Once message msg has been received whole: true when an earlier run stored the same message,
// whose file is then removed instead of held. A file the journal had to look at needs the flush of
// the directory, as one stored in this run.
bool storedbefore(fetchstate& p, int msg) {
    switch (gjknown(*p.jnl, msg, p.drop)) {
    case gjseen::store: return false;
    case gjseen::checked: *p.unsynced = true; break;
    case gjseen::stored: break;
    }
    dropabandon(p.drop.file);
    status("\n  Message %d of %d already stored...", msg, p.total);
    return true;
}

// The file for the message whose RETR was just accepted: the one made ahead, or a new one.
dropres dropfor(fetchstate& p) {
    dropres r = p.ready ? p.readyres : dropopen(p.drop, p.place, dropdraw);
    p.ready = false;
    return r;
}

// The reply to RETR msg and its message, stored and held for the group's seal: next when the fetch
// goes on, else how it ends.
getend retrieve(fetchstate& p, int msg) {
    status("\n  Requesting Message %d of %d...", msg, p.total);
    if (getend out = judged(p, fetchcmd::retr, msg); out != getend::next) return out;
    std::memcpy(p.retrline, p.line, sizeof p.retrline);
    bodystart(p);
    if (dropfor(p) != dropres::ok) {
        unopened(p.drop.file);
        return localstop(p);
    }
    status("\n  Retrieving Message %d of %d...", msg, p.total);
    std::uint64_t bytes = 0;
    switch (readbody(p, true, bytes)) {
    case getend::next: break;
    case getend::orderly:
        dropabandon(p.drop.file);
        unwritable(p.drop.file.name, p.drop.file.err);
        return localstop(p);
    case getend::lost:
    case getend::stop:
    case getend::broken: return lostend(p);
    }
    const sizeres sized = sizeheld(p, msg, bytes);
    if (sized == sizeres::shortfall) return shortstop(p);
    --p.inflight;
    fetchheld& h = p.held[p.nheld];
    h.msg = msg;
    h.sized = sized == sizeres::whole;
    h.item = itemof(p, msg);
    h.dele = !h.item || h.item->dele;
    if (h.item) h.item->got = p.heads.sum;
    if (h.item && h.item->compare && p.heads.sum == h.item->head) {
        // Received whole again and the same message as stored: deleted, no file.
        dropabandon(p.drop.file);
        h.item->end = planend::deleted;
        h.known = true;
        h.dele = true;
        h.file = dropfile{};
        ++p.nheld;
        return getend::next;
    }
    h.known = storedbefore(p, msg);
    if (h.known && h.item) h.item->end = planend::stored;
    if (h.known && !h.dele) counted(tally::kept);
    if (h.known) {
        h.file = dropfile{};  // no file: nothing of a file held here before is left to remove
        ++p.nheld;
        return getend::next;
    }
    // The writeback is started only for a file that waits for others; one sealed at once is not.
    if (drophand(p.drop, h.file, !p.rungroup) != dropres::ok) {
        unwritable(p.drop.file.name, p.drop.file.err);
        return localstop(p);
    }
    ++p.nheld;
    p.heldbytes += bytes;
    return getend::next;
}

// The reply to DELE msg. While the server works on it with no RETR in flight, the next message's
// file is made.
getend deleted(fetchstate& p, int msg) {
    if (!p.ready && !p.stopped && p.inflight == 0 && p.nextretr <= p.count) {
        netpush(*p.s);
        p.readyres = dropopen(p.drop, p.place, dropdraw);
        p.ready = true;
    }
    return judged(p, fetchcmd::dele, msg);
}

// Every message read and every file named and in a flushed directory: QUIT may go behind the last
// DELE commands, while their replies are still read (after a refused one the orderly end would
// send QUIT next all the same). One command at a time, QUIT waits for the last reply.
void quitahead(fetchstate& p) {
    if (p.quitting || p.stopped || p.nextretr <= p.count || p.inflight > 0 || p.nheld > 0 || p.nflush > 0 ||
        *p.unsynced || (p.depth == 1 && p.queued > 0))
        return;
    netquitahead(*p.s);
    p.quitting = true;
}

getend fetchloop(fetchstate& p) {
    refill(p);
    // One command at a time the next RETR waits for the reply to the DELE before it: then nothing
    // is in flight or held, and messages are still to be asked for.
    while (p.queued > 0 || p.nheld > 0 || p.nflush > 0 || (!p.stopped && p.nextretr <= p.count)) {
        if (flushdue(p)) {
            getend out = flushend(p, true);
            if (out == getend::broken) return out;
            if (out != getend::next) {
                giveupheld(p);
                return fetchdrain(p);
            }
        }
        // Before more goes out (QUIT, once queued, is answered last).
        if (p.queued == 0 && unaskedstop(p)) return getend::broken;
        if (sealdue(p)) {
            getend out = sealnow(p);
            if (out == getend::broken) return out;
            if (out != getend::next) return fetchdrain(p);
        }
        if (refilldue(p)) refill(p);
        quitahead(p);
        if (p.queued == 0) continue;
        fetchentry e = nextreply(p);
        getend out = e.cmd == fetchcmd::retr ? retrieve(p, e.msg) : deleted(p, e.msg);
        if (out != getend::next) return out;
    }
    return unaskedstop(p) ? getend::broken : getend::orderly;  // every command has been answered
}

}  // namespace

getend fetchall(netsess& s, int depth, const char* popplace, int count, bool& unsynced, getjournal& jnl,
                const sizelist& sizes, fetchplan* plan) {
    fetchstate& p = fetch;
    p.s = &s;
    p.depth = depth < 1 ? 1 : depth > pipedepth ? pipedepth : depth;
    p.slots = fetchslots(p.depth);
    p.group = fetchgroup(p.depth);
    p.rungroup = p.depth == 1;
    p.place = popplace;
    p.unsynced = &unsynced;
    p.jnl = &jnl;
    p.sizes = &sizes;
    p.drop.summing = jnl.on;
    p.plan = plan;
    p.total = count;
    p.count = plan ? static_cast<int>(plan->items.size()) : count;
    p.nextretr = 1;
    p.inflight = p.head = p.queued = p.nheld = p.nflush = p.nflushing = p.started = 0;
    p.held = p.groups[0];
    p.flush = p.groups[1];
    p.heldbytes = 0;
    p.stopped = p.inbody = p.quitting = p.ready = false;
    p.last = {fetchcmd::retr, 0};
    brkbefore(flushbreak);
    getend out = fetchloop(p);
    if (p.nflush > 0) (void)flushend(p, false);  // not reached: every end seals it first
    brkbefore(nullptr);
    if (p.ready && p.readyres == dropres::ok) dropabandon(p.drop.file);  // made for a message not read
    p.ready = false;
    return out;
}
