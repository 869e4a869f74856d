// SPDX-License-Identifier: MIT
// The transactions of the queue. Each command is queued and the reply it awaits noted, in order;
// the depth is how many replies may be awaited at once. At depth 1 each command waits for the
// reply before it, a file is deleted as soon as the reply to its "." accepts, and bytes that no
// command asked for are looked for only before a "." (the plain dialogue). Pipelined, replies
// are read as they arrive, between the files and between a large file's chunks, and waited for
// where the dialogue must: the reply 354 to DATA before a message's text, the oldest message end
// before one more than endsmax would be in flight, the oldest reply when repliesmax are, and
// everything before a warning about a file and at the end. A file is deleted as soon as its
// acceptance is read and the replies around it show it was its own: with DATA once the next
// group's DATA is answered 354; with BDAT, where every reply is a 250, once a reply behind it is
// awaited or read; the last of the queue once QUIT is answered "221". Bytes that arrive while no
// reply is awaited are a reply too many: nothing more is deleted or sent.
#include "pipeline.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "netframe.h"
#include "retmail.h"
#include "smtpdialog.h"
#include "sysclock.h"

namespace {

// Message ends ("." or BDAT LAST) in flight at most. A file stays queued until the reply to its
// end is read, so a run interrupted while they are in flight leaves at most this many files that
// the server has taken: they go again next run. The bound is what a long round trip needs: 50
// files of 4 KB to Postfix at a 50 ms round trip take 2.79 s with one, 1.52 s with two, 1.00 s
// with four, 0.75 s with eight, 0.67 s with sixteen and 0.38 s with the whole queue in flight,
// where msmtp takes 12 s; four is the fewest that stay well inside a tenth of that.
constexpr std::size_t endsmax = 4;
// Fewer go ahead on a short round trip: while the server works on one message the next one's end
// need not be on its way unless its reply takes longer to come back than that work. A small
// message costs a server a few milliseconds (Postfix on loopback 1.5 ms, more where it scans
// mail), so one more end in flight for every endspacems that the quickest reply to an end so far
// took keeps it busy, and on loopback or a LAN a single end is in flight, which is all an
// interruption there leaves to go twice. One end goes until the first such reply is in, and one
// more may go after each reply to an end (a server's first message of a session is often slow).
constexpr std::int64_t endspacems = 5;
// Replies in flight at most when pipelined (a large file's chunks): a few KiB, which the server
// can always write into our socket's receive buffer, so that it never blocks writing them while we
// block sending.
constexpr std::size_t repliesmax = 128;
// Files begun and not yet settled: those whose ends are in flight, the one being sent, and the
// one whose acceptance waits for the next group's reply (DATA), with room to spare.
constexpr std::size_t filesmax = endsmax + 4;
constexpr std::size_t counttextmax = 24;  // a chunk's size in decimal, and its terminator

// A file that has been begun.
struct fileslot {
    mailentry e;
    char rcpt[rcptmax + 1] = "";
    bool refused = false;   // its recipient was refused: the replies to its data are not judged
    bool failed = false;    // a reply of its transaction refused it while the run was ending
    bool accepted = false;  // its end was accepted; it is deleted once that is known to be its own
    std::size_t left = 0;   // replies awaited for it
};

// A reply awaited.
struct awaited {
    smtpstep step;
    std::size_t file;   // the number of the file it belongs to, counted from the first one begun
    std::size_t count;  // a BDAT chunk's size, for the window
    std::int64_t sent;  // when a message end was queued (ms)
};

struct putq {
    netsess& s;
    const config& cfg;
    mailfile& f;
    bool chunking;
    std::size_t depth;  // replies awaited at most: 1 is one command at a time
    // How the run stands: go while the queue goes on; close once a refusal or a reply too long to
    // read ended it; lost once a wait failed; halt once it ends with the connection reset, without
    // "." or QUIT (bytes no command asked for, a file that cannot be read on, ...).
    putnext state = putnext::go;
    bool matched = true;     // replies can still be matched to their commands (none too long)
    bool textwaits = false;  // the newest DATA was answered 354: the server waits for text
    bool began = false;      // a MAIL FROM has gone in this session
    bool reading = false;    // f holds the newest file open
    bool dotdue = false;     // DATA: the newest file's text is out, its "." not yet
    awaited waits[repliesmax]{};
    std::size_t whead = 0;  // the oldest reply awaited
    std::size_t nwaits = 0;
    std::size_t ends = 0;  // message ends among them
    fileslot files[filesmax]{};
    std::size_t fhead = 0;       // the oldest file not settled
    std::size_t fnext = 0;       // the number the next file begun gets
    awaited last{};              // the reply read last
    std::size_t window = 1;      // message ends let go ahead of their replies
    std::int64_t quickest = -1;  // the quickest reply to a message end so far (ms)
};

fileslot& fileat(putq& q, std::size_t n) { return q.files[n % filesmax]; }
std::size_t newestno(const putq& q) { return q.fnext - 1; }
fileslot& newest(putq& q) { return fileat(q, newestno(q)); }

// True while replies are read: after a refusal what is in flight is read and settled before QUIT.
bool reads(const putq& q) { return q.matched && (q.state == putnext::go || q.state == putnext::close); }

// The run ends with the connection reset; a lost connection stays lost.
void haltrun(putq& q) {
    if (q.state != putnext::lost) q.state = putnext::halt;
}

void expect(putq& q, smtpstep step, std::size_t file, std::size_t count = 0) {
    q.waits[(q.whead + q.nwaits++) % repliesmax] = {step, file, count, endsdata(step) ? nowms() : 0};
    ++fileat(q, file).left;
    if (endsdata(step)) ++q.ends;
}

// Stops reading the file numbered file when it is the open one.
void stopfile(putq& q, std::size_t file) {
    if (!q.reading || file != newestno(q)) return;
    closemail(q.f);
    q.reading = false;
}

// A file the server has taken, its acceptance known to be its own: it leaves the queue. Every
// deletion of a sent file is this call.
void filesent(const mailentry& e) {
    delmail(e.path);
    counted(tally::sent);
}

// Every file whose acceptance has been read is deleted: its acceptance is known to be its own.
void deliverall(putq& q) {
    for (std::size_t n = q.fhead; n < q.fnext; ++n) {
        fileslot& fs = fileat(q, n);
        if (!fs.accepted) continue;
        fs.accepted = false;
        filesent(fs.e);
    }
}

// The argument of a step's window.
const char* argof(putq& q, const awaited& a, char (&count)[counttextmax]) {
    switch (a.step) {
    case smtpstep::sender: return q.cfg.smtpret;
    case smtpstep::recipient: return fileat(q, a.file).rcpt;
    case smtpstep::bdat:
    case smtpstep::bdatlast: std::snprintf(count, sizeof count, "%zu", a.count); return count;
    default: return nullptr;
    }
}

// Bytes that no command asked for, behind the reply to a: a reply too many, so that any reply
// read may have been another command's. Nothing more is deleted or sent; the connection is reset.
// While the run goes on, the protocol error window shows their first line; a run that is ending
// has shown its window already.
void toomany(putq& q, const awaited& a, const char* line) {
    if (q.state == putnext::go) {
        char count[counttextmax];
        showunasked(a.step, argof(q, a, count), line);
    }
    haltrun(q);
}

// Nothing is awaited: bytes waiting now are a reply too many. (None waiting tells nothing: one
// may still be on its way.) One command at a time, each reply is taken as its command's, and
// only a message's text is followed by this look (senddot).
void settled(putq& q, const awaited& a) {
    if (q.depth == 1) return;
    char line[linebufsize];
    if (netunasked(q.s, line)) toomany(q, a, line);
}

// A file's end was accepted. One command at a time, nothing else was in flight: the file is
// deleted at once. With BDAT every reply is a 250, so none behind it can tell more: the file is
// deleted at once while replies are awaited behind it, and else kept until the next one is read,
// or QUIT is answered at the end (quitcheck). With DATA it waits for the next 354.
void accept(putq& q, fileslot& fs) {
    fs.accepted = true;
    if (q.depth == 1 || (q.chunking && q.nwaits > 0)) deliverall(q);
}

// True when a file's acceptance has been read and it is not deleted yet.
bool pending(putq& q) {
    for (std::size_t n = q.fhead; n < q.fnext; ++n)
        if (fileat(q, n).accepted) return true;
    return false;
}

// QUIT after the last reply, when an acceptance read last is not yet known to be its file's own:
// "221" tells that every reply before it was its command's; any other reply is one that belonged
// to an earlier command (a reply too many), and no file is deleted. The closing sequence then
// sends no second QUIT.
void quitcheck(putq& q) {
    netquitahead(q.s);
    char line[linebufsize];
    awaited a{smtpstep::quit, q.fnext - 1, 0, 0};
    switch (waitreply(q.s, sockdelay(q.s), line, smtpmore)) {
    case netres::ok: break;
    case netres::toolong: return toomany(q, a, line);
    case netres::closed:
    case netres::failed: q.state = putnext::lost; return;
    }
    if (!replyok(smtpstep::quit, line)) return toomany(q, a, line);
    deliverall(q);
    netclose(q.s);  // its reply is in: the closing sequence waits for the server's close alone
}

// A reply read while the run is ending: no window; a file is delivered only when the whole of
// its transaction was accepted.
void settle(putq& q, const awaited& a, bool ok) {
    fileslot& fs = fileat(q, a.file);
    if (!ok) {
        if (a.step != smtpstep::reset) fs.failed = true;
    } else if (endsdata(a.step) && !fs.failed && !fs.refused) {
        accept(q, fs);
    }
}

// Judges the reply to a, in line, as the dialogue table has it.
void judge(putq& q, const awaited& a, const char* line) {
    bool ok = replyok(a.step, line);
    // The acceptances read before are their files' own once the next reply of the kind expected
    // has come: with BDAT any acceptance (every reply is a 250), with DATA a 354 where DATA's
    // reply belongs.
    if (ok && q.chunking) deliverall(q);
    if (a.step == smtpstep::data) {
        q.textwaits = ok;
        if (ok) deliverall(q);
    }
    if (q.state != putnext::go) return settle(q, a, ok);
    fileslot& fs = fileat(q, a.file);
    if (fs.refused && !judgedunaddressed(a.step)) return;
    if (ok) {
        if (endsdata(a.step)) accept(q, fs);
        return;
    }
    char count[counttextmax];
    recordrefusal(a.step, line);
    showrefusal(a.step, argof(q, a, count), line);
    if (smtpof(a.step).then == smtprefusal::giveback) {
        fs.refused = true;
        stopfile(q, a.file);
        if (smtpfinal(line)) retmail(fs.e.path);
        return;
    }
    if (a.step != smtpstep::reset) fs.failed = true;
    q.state = putnext::close;
}

// Reads the oldest reply awaited and judges it. Behind a reply that cannot be matched, none is
// read: a DATA among them may have been answered 354.
void readone(putq& q) {
    awaited a = q.waits[q.whead];
    q.last = a;
    q.whead = (q.whead + 1) % repliesmax;
    --q.nwaits;
    --fileat(q, a.file).left;
    if (endsdata(a.step)) --q.ends;
    if (!reads(q)) {
        if (a.step == smtpstep::data) haltrun(q);
        return;
    }
    char line[linebufsize];
    netres r = readreply(q.s, a.step, line);
    if (r == netres::closed || r == netres::failed) {
        q.state = putnext::lost;
        return;
    }
    if (endsdata(a.step)) {
        std::int64_t took = nowms() - a.sent;
        if (q.quickest < 0 || took < q.quickest) q.quickest = took;
        std::int64_t n = q.quickest / endspacems + 1;
        std::size_t want = n < static_cast<std::int64_t>(endsmax) ? static_cast<std::size_t>(n) : endsmax;
        q.window = want < q.window + 1 ? want : q.window + 1;
    }
    if (r == netres::toolong) {
        if (q.state == putnext::go) {
            char count[counttextmax];
            runfailed(runfail::badreply);
            showrefusal(a.step, argof(q, a, count), line);
        }
        q.state = putnext::close;
        q.matched = false;  // no reply behind it can be matched to its command
        return;
    }
    judge(q, a, line);
    if (q.nwaits == 0 && reads(q)) settled(q, a);
}

// Every reply in flight, in order.
void putdrain(putq& q) {
    while (q.nwaits > 0) readone(q);
}

// The replies that have arrived meanwhile are read.
void takearrived(putq& q) {
    while (q.nwaits > 0 && q.state == putnext::go && netlineready(q.s)) readone(q);
}

// Room for one more reply of the newest file (end: its message end): replies are read until it is
// there, at depth 1 every reply awaited. False when the file is not to be sent on.
[[nodiscard]] bool room(putq& q, bool end) {
    if (end) takearrived(q);  // the replies behind the last end read tell it was its own
    while (q.state == putnext::go && (q.nwaits >= q.depth || (end && q.ends >= q.window))) {
        readone(q);
        if (end) takearrived(q);
    }
    return q.state == putnext::go && !newest(q).refused;
}

// Queues the step's command for the newest file, the reply awaited.
[[nodiscard]] bool queuestep(putq& q, smtpstep step, const char* arg, std::size_t count = 0) {
    if (!room(q, endsdata(step))) return false;
    queuecommand(q.s, step, arg);
    expect(q, step, newestno(q), count);
    return true;
}

// DATA: the "." of file, whose text is out, unless bytes came after its 354 (the server cannot
// have answered a message it has not had whole): then the file stays queued and nothing more goes.
[[nodiscard]] bool senddot(putq& q, std::size_t file) {
    q.dotdue = false;
    char line[linebufsize];
    if (netunasked(q.s, line)) {
        toomany(q, {smtpstep::data, file, 0, 0}, line);
        return false;
    }
    while (q.state == putnext::go && q.ends >= endsmax) readone(q);  // with DATA one at most
    if (q.state != putnext::go) return false;
    queuecommand(q.s, smtpstep::finish, nullptr);
    expect(q, smtpstep::finish, file);
    return true;
}

// DATA: the "." that is due, and every reply in flight.
void flushdot(putq& q) {
    if (q.dotdue && !senddot(q, newestno(q))) return;
    putdrain(q);
}

// A file's transaction with DATA: pipelined, the "." of the file before, MAIL FROM, RCPT TO and
// DATA in one write; at depth 1 each after the reply before it, and the "." after its text. The
// text goes once DATA is answered 354. After a refused recipient, a 354 is answered with "."
// alone, whose reply is not judged, and RSET ends the transaction (at depth 1 DATA never went).
void datafile(putq& q) {
    std::size_t file = newestno(q);
    if (q.dotdue && !senddot(q, file - 1)) return;
    q.textwaits = false;
    if (queuestep(q, smtpstep::sender, q.cfg.smtpret) && queuestep(q, smtpstep::recipient, newest(q).rcpt))
        (void)queuestep(q, smtpstep::data, nullptr);
    putdrain(q);
    if (q.state != putnext::go) {
        if (q.textwaits) haltrun(q);
        return;
    }
    if (newest(q).refused) {
        if (q.textwaits) {
            queuecommand(q.s, smtpstep::finish, nullptr);
            expect(q, smtpstep::finish, file);
            putdrain(q);
            if (q.state != putnext::go) return;
        }
        queuecommand(q.s, smtpstep::reset, nullptr);
        expect(q, smtpstep::reset, file);
        putdrain(q);
        return;
    }
    if (!sendbody(q.s, q.f)) {
        filewarn("FATAL!!! Couldn't read ", newest(q).e.path, "", q.f.err);
        haltrun(q);
        return;
    }
    stopfile(q, file);
    q.dotdue = true;
    if (q.depth == 1) flushdot(q);
}

// Queues a chunk of the newest file: its BDAT command, then its bytes line by line, so that the
// trace shows them as lines. False when the file is not to be sent on.
[[nodiscard]] bool sendchunk(putq& q, std::string_view bytes, bool last) {
    char count[counttextmax];
    std::snprintf(count, sizeof count, "%zu", bytes.size());
    if (!queuestep(q, last ? smtpstep::bdatlast : smtpstep::bdat, count, bytes.size())) return false;
    while (!bytes.empty()) {
        std::size_t at = bytes.find("\r\n");
        if (at == std::string_view::npos) {
            sendpart(q.s, bytes);
            break;
        }
        sendtext(q.s, bytes.substr(0, at));
        bytes.remove_prefix(at + 2);
    }
    if (last) netpush(q.s);  // on its way now: the time to its reply counts from here
    takearrived(q);
    return q.state == putnext::go && !newest(q).refused;
}

// A file's transaction with BDAT: RSET (but before the session's first), MAIL FROM, RCPT TO and
// the message in chunks, its text by the file's line rules with CR LF line ends and without
// dot-stuffing, none of it waiting for a reply. RSET ends the transaction before it whatever its
// outcome: a refused recipient is known only after the next file's commands may have gone.
void chunkfile(putq& q) {
    static char chunk[chunkmax];
    if (q.began && !queuestep(q, smtpstep::reset, nullptr)) return;
    q.began = true;
    if (!queuestep(q, smtpstep::sender, q.cfg.smtpret)) return;
    if (!queuestep(q, smtpstep::recipient, newest(q).rcpt)) return;
    netpush(q.s);  // their replies, behind the end before, tell that end's reply was its own
    std::size_t len = 0;
    mailpiece p;
    for (;;) {
        if (!netsending(q.s)) return;  // the connection is gone: the reading of replies says so
        mailread r = mailline(q.f, p);
        if (r == mailread::end) break;
        if (r == mailread::failed) {
            putdrain(q);
            filewarn("FATAL!!! Couldn't read ", newest(q).e.path, "", q.f.err);
            haltrun(q);
            return;
        }
        std::size_t need = p.len + (p.ended ? 2 : 0);
        if (len + need > chunkmax) {
            if (!sendchunk(q, {chunk, len}, false)) return;
            len = 0;
        }
        std::memcpy(chunk + len, p.text, p.len);
        len += p.len;
        if (p.ended) {
            std::memcpy(chunk + len, "\r\n", 2);
            len += 2;
        }
    }
    stopfile(q, newestno(q));  // read through: a refusal of its recipient need not stop it
    (void)sendchunk(q, {chunk, len}, true);
}

// Every reply in flight read, with DATA after the "." that is due.
void settleall(putq& q) {
    if (q.chunking) putdrain(q);
    else flushdot(q);
}

// The replies behind the last file; with BDAT, a refused recipient of the last file has had no
// RSET after it yet. At the end, bytes that no command asked for are a reply too many as well.
void endqueue(putq& q) {
    settleall(q);
    if (q.chunking && q.state == putnext::go && q.fnext > 0 && newest(q).refused) {
        queuecommand(q.s, smtpstep::reset, nullptr);
        expect(q, smtpstep::reset, newestno(q));
        putdrain(q);
    }
    if (q.state == putnext::go && q.fnext > 0) settled(q, q.last);
}

// Room for one more file: the oldest settled ones give up their places, and replies are read
// until one has.
void makeslot(putq& q) {
    for (;;) {
        // With DATA the newest file's "." is still to go.
        std::size_t upto = q.fnext - (q.dotdue ? 1 : 0);
        while (q.fhead < upto && fileat(q, q.fhead).left == 0 && !fileat(q, q.fhead).accepted) ++q.fhead;
        if (q.fnext - q.fhead < filesmax || q.nwaits == 0 || q.state != putnext::go) return;
        readone(q);
    }
}

}  // namespace

putnext putqueue(netsess& s, const config& cfg, mailscan& scan, mailentry& e, mailfile& f, smtpexts ext) {
    putq q{s, cfg, f, ext.chunking, ext.pipelining ? repliesmax : 1};
    if (ext.pipelining) netquickack(s);  // replies are read in runs, with nothing sent between them
    putnext out = putnext::go;
    do {
        char rcpt[rcptmax + 1];
        mailopen r = openmail(f, e.path.c_str(), e.id, rcpt);
        if (r == mailopen::notscanned) continue;  // not what the scan saw: passed over unseen
        status("\n Sending %s...", e.name.c_str());
        if (r != mailopen::opened) {
            // Windows come in the order of the files: what is in flight is read first.
            settleall(q);
            if (q.state != putnext::go) break;
            if (r == mailopen::cantopen) {
                filewarn("FATAL!!! Couldn't open ", e.path, "", q.f.err);
                out = putnext::close;
                break;
            }
            filewarn("", e.path, r == mailopen::empty ? " is empty." : " has bad header.");
            retmail(e.path);
            continue;
        }
        makeslot(q);
        if (q.state != putnext::go || q.fnext - q.fhead == filesmax) break;
        fileslot& fs = fileat(q, q.fnext++);
        fs = fileslot{};
        fs.e = e;
        std::memcpy(fs.rcpt, rcpt, sizeof rcpt);
        q.reading = true;
        if (q.chunking) chunkfile(q);
        else datafile(q);
        stopfile(q, newestno(q));
        if (q.state != putnext::go) break;
    } while (nextmail(scan, e));
    if (q.state == putnext::go && out == putnext::go) endqueue(q);
    else if (q.state != putnext::halt) putdrain(q);  // what is in flight is settled before QUIT
    if (reads(q) && pending(q)) quitcheck(q);
    closemail(f);
    return q.state != putnext::go ? q.state : out;
}
