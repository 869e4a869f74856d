// SPDX-License-Identifier: MIT
// The pipelined fetch. RETR commands go out ahead of their replies, a window of them at a time;
// the replies are read in the order the commands went. Each message is written to its temporary
// file and handed to the disk's writeback at once; the files of a group are flushed one by one,
// named, and their directory flushed, and only then does each message's DELE go out, in the same
// write as the RETR commands that fill the window again. When the fetch cannot go on (a refused
// reply, a file that cannot be written or named), no further command goes out: the replies in
// flight are read and what they bring is passed over.
#include "getpipe.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dropfile.h"
#include "netframe.h"
#include "popdialog.h"

namespace {

// The window is filled again once this few RETR commands are left in flight: one write then
// carries the group's DELE commands and the RETR commands behind them.
constexpr int pipelow = pipedepth / 4;
// Files flushed as one group at most (each is held open until then), and the bytes after which a
// group is flushed whatever its size, so that DELE does not lag far behind large messages. How a
// group is flushed was measured on this project's kind of machine (ext4), 2000 files of 4 KB
// created, written, flushed and named, five runs each: one fsync per file as it is written 0.47
// to 0.70 s; each file's writeback started once it is written (sync_file_range) and one fsync per
// file at the group's end 0.40 to 0.57 s for groups of 16 to 64; one syncfs per group before the
// fsyncs no faster (0.40 to 0.59 s); the directory's fsync at each group's end too cheap to see.
constexpr int groupmax = pipedepth - pipelow;
constexpr std::uint64_t groupbytes = std::uint64_t{8} << 20;
// "RETR 9999999" or "DELE 9999999" with CR LF: STAT's count has at most seven digits.
constexpr std::size_t pipecmdmax = 14;
static_assert(statcountmax <= 9999999, "a message number longer than a pipelined command");
// Messages asked for and not yet answered for good at most: each is a RETR in flight, a file held
// for its group or a DELE in flight. Room for the window to be filled again while a group is held:
// the commands not yet answered never fill the session's send queue, so that a send never waits
// for room while the server waits for us to read its replies, and neither side can block the
// other.
constexpr int pipeslots = 2 * pipedepth - pipelow;
constexpr std::size_t quitcmdsize = 6;  // "QUIT" and CR LF, which may go behind the last DELE
static_assert(pipeslots * pipecmdmax + quitcmdsize < squeuesize, "a send of the pipelined fetch could wait");
static_assert(groupmax < droplivemax, "a group holds more files than the clean-up knows");
constexpr std::size_t alertsize = 160;  // an alert text with a path of droppathsize in it

enum class pipecmd : std::uint8_t { retr, dele };

struct pipeentry {
    pipecmd cmd;
    int msg;
};

// A message file written whole, waiting for its group's flush; or a message an earlier run
// stored, which has no file and waits only for its DELE to go out with the group's.
struct pipeheld {
    drophold file;
    int msg = 0;
    bool sized = false;  // it ended with its size, or more
    bool known = false;  // an earlier run stored it: no file, its DELE with the group's
};

struct pipestate {
    netsess* s = nullptr;
    const char* place = "";
    bool* unsynced = nullptr;
    getjournal* jnl = nullptr;
    const sizelist* sizes = nullptr;
    int count = 0;
    int nextretr = 1;  // the next message to ask for
    int inflight = 0;  // RETR commands whose message has not been read to its end
    pipeentry ring[pipeslots]{};
    int head = 0;    // the oldest command not yet answered
    int queued = 0;  // commands not yet answered
    pipeheld held[groupmax];
    int nheld = 0;
    std::uint64_t heldbytes = 0;
    bool stopped = false;   // no further command goes out
    bool inbody = false;    // a message's lines are being read
    bool quitting = false;  // QUIT has gone behind the last DELE commands: its reply comes last
    bodystate body;
    dropfile drop;                     // the message being written
    pipeentry last{pipecmd::retr, 0};  // the command whose reply was read last (msg 0: none yet)
    char line[linebufsize];
    char retrline[linebufsize];  // the reply to the RETR of the message being read
};

// ---- a file named, a group flushed ----

// Message msg's file has just been flushed, closed and given its name (its entry went before).
void filenamed(pipestate& p) {
    *p.unsynced = true;
    counted(tally::stored);
}

// The files of a group and then their directory have just been flushed: every file named so far
// is on disk under its name.
void groupflushed(pipestate& p) {
    *p.unsynced = false;
    gjmark(*p.jnl);
}

// ---- commands and replies ----

void sendcmd(pipestate& p, pipecmd cmd, int msg) {
    if (cmd == pipecmd::retr) sendline(*p.s, "RETR %d", msg);
    else sendline(*p.s, "DELE %d", msg);
    p.ring[(p.head + p.queued) % pipeslots] = {cmd, msg};
    ++p.queued;
}

pipeentry nextreply(pipestate& p) {
    pipeentry e = p.ring[p.head];
    p.head = (p.head + 1) % pipeslots;
    --p.queued;
    p.last = e;
    return e;
}

// The command e as the protocol error window shows it.
void shown(const pipeentry& e, char (&sent)[pipecmdmax + 1]) {
    std::snprintf(sent, sizeof sent, "%s %d", e.cmd == pipecmd::retr ? "RETR" : "DELE", e.msg);
}

popstep stepof(pipecmd cmd) { return cmd == pipecmd::retr ? popstep::retr : popstep::dele; }

// RETR for the next messages while the window has room and the messages not yet answered for
// good (RETR in flight, files held, DELE in flight) are fewer than pipeslots: a held file's DELE
// takes the slot its RETR had, so the ring never overflows.
void refill(pipestate& p) {
    while (!p.stopped && p.nextretr <= p.count && p.inflight < pipedepth && p.queued + p.nheld < pipeslots) {
        sendcmd(p, pipecmd::retr, p.nextretr++);
        ++p.inflight;
    }
}

int replywait(const netsess& s, pipecmd cmd) {
    int secs = steptexts(cmd == pipecmd::retr ? popstep::retr : popstep::dele).wait;
    return secs ? secs : sockdelay(s);
}

void unwritable(const char* name, int err) {
    char text[alertsize];
    std::snprintf(text, sizeof text, "Unable to write to file %s", name);
    runfailed(runfail::localfile);
    filefailed(text, nullptr, err);
}

// ---- the group ----

// Writes and flushes the journal's entries of the held files, flushes the files one by one and
// names each, then flushes the directory and writes the checkpoint (the order journal.h states);
// with dele, the DELE of each named file and of each message stored before is sent. A file that
// cannot be flushed or named is given up with its alert, the files behind it too (their messages
// stay on the server, as do those stored before behind it), the journal is written no more, and
// nothing more is asked for. False then.
bool flushgroup(pipestate& p, bool dele) {
    int ready = 0;  // the group's first messages, whose DELE may go
    bool ok = true;
    for (int k = 0; k < p.nheld; ++k)
        if (!p.held[k].known) gjadd(*p.jnl, p.held[k].msg, p.held[k].file);
    gjflush(*p.jnl);
    for (int k = 0; k < p.nheld; ++k) {
        pipeheld& h = p.held[k];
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
            filenamed(p);
            ++ready;
        }
    }
    // A directory that cannot be flushed now leaves unsynced set: the flush before QUIT decides.
    if (*p.unsynced && dropsync(p.place)) groupflushed(p);
    if (dele)
        for (int k = 0; k < ready; ++k) sendcmd(p, pipecmd::dele, p.held[k].msg);
    p.nheld = 0;
    p.heldbytes = 0;
    if (!ok) p.stopped = true;
    return ok;
}

// Whether the held group is flushed before the next reply is read: when it is full, when no
// message is left in flight, or when the window is filled again (its RETR commands and the
// group's DELE commands then go out in one write).
bool flushdue(const pipestate& p) {
    if (p.nheld == 0) return false;
    bool refilling = !p.stopped && p.inflight <= pipelow && p.nextretr <= p.count;
    return p.nheld >= groupmax || p.heldbytes >= groupbytes || p.inflight == 0 || refilling;
}

// ---- message bodies ----

enum class bodyout {
    ended,       // the lone "." has been read
    lost,        // a wait failed
    unwritable,  // a write to the file failed (the rest of the message is still to come)
};

// Reads message lines up to the lone "." into the drop file, or with keep false passes over them.
bodyout readbody(pipestate& p, bool keep, std::uint64_t& bytes) {
    for (;;) {
        if (waitline(*p.s, longwait) != netres::ok) return bodyout::lost;
        bool ended = true;
        std::size_t len = recvline(*p.s, p.line, &ended);
        bodyline b = bodypiece(p.body, std::string_view(p.line, len), ended);
        if (b.last) {
            netbody(*p.s, false);
            p.inbody = false;
            return bodyout::ended;
        }
        if (!keep) continue;
        bytes += b.text.size() + (b.ended ? 2 : 0);
        if (!dropput(p.drop, b.text, b.ended)) return bodyout::unwritable;
    }
}

// The start of a message's lines after its accepted RETR reply.
void bodystart(pipestate& p) {
    netbody(*p.s, true);  // only CR LF ends a message's lines
    p.body = {};
    p.inbody = true;
}

// ---- the ends ----

// A wait failed: what is complete is kept without DELE (the server, which sees no QUIT, keeps
// every message of the run), the file being written is removed.
pipeend lostend(pipestate& p) {
    dropabandon(p.drop);
    (void)flushgroup(p, false);
    return pipeend::lost;
}

// Every command sent has been answered: a byte that stands unread now is one no command asked
// for, after which no reply can be matched to its command. The protocol error window names the
// command whose reply it followed; the connection is reset first, so nothing more goes out. Where
// the replies went out of step is not known: the held files are given up (their messages stay on
// the server). False when nothing stands there.
bool unaskedstop(pipestate& p) {
    if (p.last.msg == 0 || p.quitting || !netunasked(*p.s, p.line)) return false;
    char sent[pipecmdmax + 1];
    shown(p.last, sent);
    runfailed(runfail::badreply);
    netstop(*p.s);
    protoerr(sent, p.line, steptexts(stepof(p.last.cmd)).expected);
    p.stopped = true;
    for (int k = 0; k < p.nheld; ++k) dropabandon(p.held[k].file);
    p.nheld = 0;
    p.heldbytes = 0;
    return true;
}

// Nothing more is sent: the rest of the message being read and the replies in flight are read
// and passed over; a message whose RETR is accepted there is not stored.
pipeend drain(pipestate& p) {
    p.stopped = true;
    std::uint64_t bytes = 0;
    if (p.inbody && readbody(p, false, bytes) != bodyout::ended) return pipeend::lost;
    while (p.queued > 0) {
        pipeentry e = nextreply(p);
        switch (waitreply(*p.s, replywait(*p.s, e.cmd), p.line)) {
        case netres::ok: break;
        case netres::toolong: return pipeend::orderly;  // QUIT and its close pass over the rest
        case netres::closed:
        case netres::failed: return pipeend::lost;
        }
        if (e.cmd != pipecmd::retr || !popaccepted(p.line)) continue;
        bodystart(p);
        if (readbody(p, false, bytes) != bodyout::ended) return pipeend::lost;
    }
    return unaskedstop(p) ? pipeend::broken : pipeend::orderly;
}

// A refused reply: the protocol error window as in the dialogue of one command at a time; what
// is complete is kept without DELE (its message stays on the server), then the drain. After a
// reply too long to be one, where the next reply begins is not known: QUIT and its close pass
// over the rest.
pipeend refusal(pipestate& p, pipecmd cmd, int msg, bool toolong) {
    char sent[pipecmdmax + 1];
    shown({cmd, msg}, sent);
    runfailed(runfail::badreply);
    protoerr(sent, p.line, steptexts(stepof(cmd)).expected);
    p.stopped = true;
    (void)flushgroup(p, false);
    return toolong ? pipeend::orderly : drain(p);
}

// A file that cannot be made or written: its alert has been shown; the files before it are
// flushed and deleted on the server as they would have been, then the drain.
pipeend localstop(pipestate& p) {
    p.stopped = true;
    (void)flushgroup(p, true);
    return drain(p);
}

// At the end of message msg's lines (bytes stored): how it compares with its size. One that
// ended shorter, as from a server that does not dot-stuff, has its window; its file is not kept.
sizeres sizeheld(pipestate& p, int msg, std::uint64_t bytes) {
    sizeres r = sizecheck(*p.sizes, p.retrline, msg, bytes);
    if (r != sizeres::shortfall) return r;
    char sent[pipecmdmax + 1];
    shown({pipecmd::retr, msg}, sent);
    dropabandon(p.drop);
    netoutofstep(*p.s);  // QUIT's "reply" may be a line of the message's rest
    runfailed(runfail::badreply);
    protoerr(sent, p.retrline, steptexts(popstep::retr).expected);
    return r;
}

// A message shorter than its size: what follows it would pass for the replies in flight, so none
// is read. The messages before it are the server's own, read in step: when every one held came
// with its size, their files are named and their DELE commands go, as one command at a time
// they would have; else the files are kept without DELE. QUIT passes over the rest, and removes
// only what DELE commands marked, each of a message received whole and on disk.
pipeend shortstop(pipestate& p) {
    p.stopped = true;
    bool sized = true;
    for (int k = 0; k < p.nheld; ++k) sized = sized && p.held[k].sized;
    (void)flushgroup(p, sized);
    return pipeend::orderly;
}

// ---- one reply ----

// Once message msg has been received whole: true when an earlier run stored the same message,
// whose file is then removed instead of held. A file the journal had to look at needs the flush of
// the directory, as one stored in this run.
bool storedbefore(pipestate& p, int msg) {
    switch (gjknown(*p.jnl, msg, p.drop)) {
    case gjseen::store: return false;
    case gjseen::checked: *p.unsynced = true; break;
    case gjseen::stored: break;
    }
    dropabandon(p.drop);
    status("\n  Message %d of %d already stored...", msg, p.count);
    return true;
}

// The reply to RETR msg and its message, stored and held for the group's flush; next is false
// (out set) when the fetch ends here.
pipeend retrieve(pipestate& p, int msg, bool& next) {
    next = false;
    status("\n  Requesting Message %d of %d...", msg, p.count);
    switch (waitreply(*p.s, replywait(*p.s, pipecmd::retr), p.line)) {
    case netres::ok: break;
    case netres::toolong: return refusal(p, pipecmd::retr, msg, true);
    case netres::closed:
    case netres::failed: return lostend(p);
    }
    if (!popaccepted(p.line)) return refusal(p, pipecmd::retr, msg, false);
    std::memcpy(p.retrline, p.line, sizeof p.retrline);
    bodystart(p);
    if (dropopen(p.drop, p.place, dropdraw) != dropres::ok) {
        char text[alertsize];
        std::snprintf(text, sizeof text, "Couldn't open %s", p.drop.path);
        runfailed(runfail::localfile);
        filefailed(text, nullptr, p.drop.err);
        return localstop(p);
    }
    status("\n  Retrieving Message %d of %d...", msg, p.count);
    std::uint64_t bytes = 0;
    switch (readbody(p, true, bytes)) {
    case bodyout::ended: break;
    case bodyout::lost: return lostend(p);
    case bodyout::unwritable:
        unwritable(p.drop.name, p.drop.err);
        dropabandon(p.drop);
        return localstop(p);
    }
    const sizeres sized = sizeheld(p, msg, bytes);
    if (sized == sizeres::shortfall) return shortstop(p);
    --p.inflight;
    pipeheld& h = p.held[p.nheld];
    h.msg = msg;
    h.sized = sized == sizeres::whole;
    h.known = storedbefore(p, msg);
    if (h.known) {
        h.file = drophold{};  // no file: nothing of a file held here before is left to remove
        ++p.nheld;
        next = true;
        return pipeend::orderly;
    }
    if (drophand(p.drop, h.file) != dropres::ok) {
        unwritable(p.drop.name, p.drop.err);
        return localstop(p);
    }
    ++p.nheld;
    p.heldbytes += bytes;
    next = true;
    return pipeend::orderly;
}

pipestate fetch;  // its buffers are large; one run per program

}  // namespace

pipeend pipefetch(netsess& s, const char* popplace, int count, bool& unsynced, getjournal& jnl,
                  const sizelist& sizes) {
    pipestate& p = fetch;
    p.sizes = &sizes;
    p.s = &s;
    p.place = popplace;
    p.unsynced = &unsynced;
    p.jnl = &jnl;
    p.drop.summing = jnl.on;
    p.count = count;
    p.quitting = false;
    p.last = {pipecmd::retr, 0};
    refill(p);
    while (p.queued > 0 || p.nheld > 0) {
        // Before more goes out (QUIT, once queued, is answered last).
        if (p.queued == 0 && unaskedstop(p)) return pipeend::broken;
        if (flushdue(p) && !flushgroup(p, true)) return drain(p);
        if (p.inflight <= pipelow) refill(p);
        // Every message read and every file named and in a flushed directory: QUIT may go behind
        // the last DELE commands, while their replies are still read (after a refused one the
        // orderly end would send QUIT next all the same).
        if (!p.quitting && !p.stopped && p.nextretr > p.count && p.inflight == 0 && p.nheld == 0 &&
            !unsynced) {
            netquitahead(s);
            p.quitting = true;
        }
        if (p.queued == 0) continue;
        pipeentry e = nextreply(p);
        if (e.cmd == pipecmd::retr) {
            bool next = false;
            pipeend out = retrieve(p, e.msg, next);
            if (!next) return out;
            continue;
        }
        switch (waitreply(s, replywait(s, pipecmd::dele), p.line)) {
        case netres::ok: break;
        case netres::toolong: return refusal(p, pipecmd::dele, e.msg, true);
        case netres::closed:
        case netres::failed: return lostend(p);
        }
        if (!popaccepted(p.line)) return refusal(p, pipecmd::dele, e.msg, false);
    }
    return pipeend::orderly;
}
