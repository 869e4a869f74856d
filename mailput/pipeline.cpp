// SPDX-License-Identifier: MIT
// Pipelined transactions. Each command is queued and the reply it awaits noted, in order; the
// replies are read when a group is complete (before a message's text, which must wait for the
// reply 354 to DATA) or, with BDAT, when the bound of replies in flight is reached, before a
// warning about a file, and at the end. Every file that has been begun holds a slot until its
// replies are read, so that a reply is judged for the file it belongs to.
#include "pipeline.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "netframe.h"
#include "retmail.h"
#include "smtpdialog.h"

namespace {

// Replies in flight at most before they are read: a few KiB, which the server can always write
// into our socket's receive buffer, so that it never blocks writing them while we block sending.
constexpr std::size_t repliesmax = 128;
// Files whose replies are not all read: each awaits three replies at least (MAIL FROM, RCPT TO,
// the end of its data), so the replies' bound holds them all.
constexpr std::size_t filesmax = repliesmax / 3 + 1;
constexpr std::size_t counttextmax = 24;  // a chunk's size in decimal, and its terminator

// How the run stands.
enum class pipestate {
    going,     // the queue goes on
    ending,    // a refusal ended the run: what is in flight is read and settled, then QUIT
    unsynced,  // a reply too long to read: no reply behind it can be matched to its command
    lost,      // a wait failed: the end report without QUIT
};

// A file that has been begun.
struct fileslot {
    mailentry e;
    char rcpt[rcptmax + 1] = "";
    bool refused = false;  // its recipient was refused: the replies to its data are not judged
    bool failed = false;   // a reply of its transaction refused it while the run was ending
};

// A reply awaited.
struct awaited {
    smtpstep step;
    std::size_t file;   // the slot of the file it belongs to
    std::size_t count;  // a BDAT chunk's size, for the window
};

struct pipeq {
    netsess& s;
    const config& cfg;
    mailfile& f;
    bool chunking;
    pipestate state = pipestate::going;
    bool halt = false;       // the run ends with the connection reset, without "." or QUIT
    bool textwaits = false;  // the newest DATA was answered 354: the server waits for text
    bool began = false;      // a MAIL FROM has gone in this session
    bool reading = false;    // f holds the newest file open
    bool dotdue = false;     // DATA: the newest file's text is out, its "." not yet
    awaited waits[repliesmax]{};
    std::size_t nwaits = 0;
    fileslot files[filesmax]{};
    std::size_t nfiles = 0;
};

fileslot& newest(pipeq& q) { return q.files[q.nfiles - 1]; }

void expect(pipeq& q, smtpstep step, std::size_t file, std::size_t count = 0) {
    q.waits[q.nwaits++] = {step, file, count};
}

// Stops reading the file of slot file when it is the open one.
void stopfile(pipeq& q, std::size_t file) {
    if (!q.reading || file != q.nfiles - 1) return;
    closemail(q.f);
    q.reading = false;
}

void delivered(fileslot& fs) {
    delmail(fs.e.path);
    counted(tally::sent);
}

// The argument of a step's window.
const char* argof(const pipeq& q, const awaited& a, char (&count)[counttextmax]) {
    switch (a.step) {
    case smtpstep::sender: return q.cfg.smtpret;
    case smtpstep::recipient: return q.files[a.file].rcpt;
    case smtpstep::bdat:
    case smtpstep::bdatlast: std::snprintf(count, sizeof count, "%zu", a.count); return count;
    default: return nullptr;
    }
}

// A reply read while the run is ending: no window; a file is delivered only when the whole of
// its transaction was accepted.
void settle(pipeq& q, const awaited& a, bool ok) {
    fileslot& fs = q.files[a.file];
    if (!ok) {
        if (a.step != smtpstep::reset) fs.failed = true;
    } else if (endsdata(a.step) && !fs.failed && !fs.refused) {
        delivered(fs);
    }
}

// Reads the reply a awaits and judges it as the dialogue table has it.
void readone(pipeq& q, const awaited& a) {
    char line[linebufsize];
    char count[counttextmax];
    netres r = readreply(q.s, a.step, line);
    if (r == netres::closed || r == netres::failed) {
        q.state = pipestate::lost;
        return;
    }
    if (r == netres::toolong) {
        if (q.state == pipestate::going) {
            runfailed(runfail::badreply);
            showrefusal(a.step, argof(q, a, count), line);
        }
        q.state = pipestate::unsynced;
        return;
    }
    bool ok = replyok(a.step, line);
    if (a.step == smtpstep::data) q.textwaits = ok;
    if (q.state != pipestate::going) return settle(q, a, ok);
    fileslot& fs = q.files[a.file];
    if (fs.refused && !judgedunaddressed(a.step)) return;
    if (ok) {
        if (endsdata(a.step)) delivered(fs);
        return;
    }
    recordrefusal(a.step, line);
    showrefusal(a.step, argof(q, a, count), line);
    if (smtpof(a.step).then == refusal::giveback) {
        fs.refused = true;
        stopfile(q, a.file);
        if (smtpfinal(line)) retmail(fs.e.path);
        return;
    }
    if (a.step != smtpstep::reset) fs.failed = true;
    q.state = pipestate::ending;
}

// Reads every reply in flight, in order; of the files only the newest keeps its slot. Behind a
// reply that cannot be matched, a DATA not read may have been answered 354.
void drain(pipeq& q) {
    for (std::size_t i = 0; i < q.nwaits; ++i) {
        if (q.state == pipestate::lost || q.state == pipestate::unsynced) {
            if (q.waits[i].step == smtpstep::data) q.halt = true;
            continue;
        }
        readone(q, q.waits[i]);
    }
    q.nwaits = 0;
    if (q.nfiles > 1) {
        q.files[0] = std::move(q.files[q.nfiles - 1]);
        q.nfiles = 1;
    }
}

// Room for one more reply of the newest file: every reply in flight is read when the bound is
// reached. False when the file is not to be sent on.
[[nodiscard]] bool room(pipeq& q) {
    if (q.nwaits == repliesmax) drain(q);
    return q.state == pipestate::going && !newest(q).refused;
}

// Queues the step's command for the newest file, the reply awaited.
[[nodiscard]] bool queuestep(pipeq& q, smtpstep step, const char* arg, std::size_t count = 0) {
    if (!room(q)) return false;
    queuecommand(q.s, step, arg);
    expect(q, step, q.nfiles - 1, count);
    return true;
}

// DATA: the "." of the file whose text is out, alone, and every reply in flight.
void flushdot(pipeq& q) {
    if (q.dotdue) {
        queuecommand(q.s, smtpstep::finish, nullptr);
        expect(q, smtpstep::finish, q.nfiles - 1);
        q.dotdue = false;
    }
    drain(q);
}

// A file's transaction with DATA: the "." of the file before, MAIL FROM, RCPT TO and DATA in one
// write, the text once DATA is answered 354. After a refused recipient, a 354 is answered with
// "." alone, whose reply is not judged, and RSET ends the transaction.
void datafile(pipeq& q) {
    std::size_t file = q.nfiles - 1;
    if (q.dotdue) {
        queuecommand(q.s, smtpstep::finish, nullptr);
        expect(q, smtpstep::finish, file - 1);  // each file's group is read whole: two slots at most
        q.dotdue = false;
    }
    queuecommand(q.s, smtpstep::sender, q.cfg.smtpret);
    expect(q, smtpstep::sender, file);
    queuecommand(q.s, smtpstep::recipient, q.files[file].rcpt);
    expect(q, smtpstep::recipient, file);
    queuecommand(q.s, smtpstep::data, nullptr);
    expect(q, smtpstep::data, file);
    q.textwaits = false;
    drain(q);
    if (q.state != pipestate::going) {
        if (q.textwaits) q.halt = true;
        return;
    }
    if (newest(q).refused) {
        if (q.textwaits) {
            queuecommand(q.s, smtpstep::finish, nullptr);
            expect(q, smtpstep::finish, q.nfiles - 1);
            drain(q);
            if (q.state != pipestate::going) return;
        }
        switch (resettransaction(q.s)) {
        case fileout::next: break;
        case fileout::lost: q.state = pipestate::lost; break;
        default: q.state = pipestate::ending; break;
        }
        return;
    }
    if (!sendbody(q.s, q.f)) {
        filewarn("FATAL!!! Couldn't read ", newest(q).e.path, "");
        q.halt = true;
        return;
    }
    stopfile(q, q.nfiles - 1);
    q.dotdue = true;
}

// Queues a chunk of the newest file: its BDAT command, then its bytes line by line, so that the
// trace shows them as lines. False when the file is not to be sent on.
[[nodiscard]] bool sendchunk(pipeq& q, std::string_view bytes, bool last) {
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
    return true;
}

// A file's transaction with BDAT: RSET (but before the session's first), MAIL FROM, RCPT TO and
// the message in chunks, its text by the file's line rules with CR LF line ends and without
// dot-stuffing, none of it waiting for a reply. RSET ends the transaction before it whatever its
// outcome: a refused recipient is known only after the next file's commands may have gone.
void chunkfile(pipeq& q) {
    static char chunk[chunkmax];
    if (q.began && !queuestep(q, smtpstep::reset, nullptr)) return;
    q.began = true;
    if (!queuestep(q, smtpstep::sender, q.cfg.smtpret)) return;
    if (!queuestep(q, smtpstep::recipient, newest(q).rcpt)) return;
    std::size_t len = 0;
    mailpiece p;
    for (;;) {
        if (!netsending(q.s)) return;  // the connection is gone: the reading of replies says so
        mailread r = mailline(q.f, p);
        if (r == mailread::end) break;
        if (r == mailread::failed) {
            drain(q);
            filewarn("FATAL!!! Couldn't read ", newest(q).e.path, "");
            q.halt = true;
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
    stopfile(q, q.nfiles - 1);  // read through: a refusal of its recipient need not stop it
    (void)sendchunk(q, {chunk, len}, true);
}

// Every reply in flight read, with DATA after the "." that is due.
void settleall(pipeq& q) {
    if (q.chunking) drain(q);
    else flushdot(q);
}

// The replies behind the last file; with BDAT, a refused recipient of the last file has had no
// RSET after it yet.
void endqueue(pipeq& q) {
    settleall(q);
    if (!q.chunking || q.state != pipestate::going || q.nfiles == 0 || !newest(q).refused) return;
    switch (resettransaction(q.s)) {
    case fileout::next: break;
    case fileout::lost: q.state = pipestate::lost; break;
    default: q.state = pipestate::ending; break;
    }
}

}  // namespace

fileout pipequeue(netsess& s, const config& cfg, mailscan& scan, mailentry& e, mailfile& f, bool chunking) {
    pipeq q{s, cfg, f, chunking};
    netquickack(s);  // replies are read in runs, with nothing sent between them
    fileout out = fileout::next;
    do {
        char rcpt[rcptmax + 1];
        mailopen r = openmail(f, e.path.c_str(), e.id, rcpt);
        if (r == mailopen::notscanned) continue;  // not what the scan saw: passed over unseen
        status("\n Sending %s...", e.name.c_str());
        if (r != mailopen::opened) {
            // Windows come in the order of the files: what is in flight is read first.
            settleall(q);
            if (q.state != pipestate::going || q.halt) break;
            if (r == mailopen::cantopen) {
                filewarn("FATAL!!! Couldn't open ", e.path, "");
                out = fileout::close;
                break;
            }
            filewarn("", e.path, r == mailopen::empty ? " is empty." : " has bad header.");
            retmail(e.path);
            continue;
        }
        if (q.nfiles == filesmax) drain(q);  // with DATA never: each group is read whole
        if (q.state != pipestate::going) break;
        fileslot& fs = q.files[q.nfiles++];
        fs = fileslot{};
        fs.e = e;
        std::memcpy(fs.rcpt, rcpt, sizeof rcpt);
        q.reading = true;
        if (chunking) chunkfile(q);
        else datafile(q);
        stopfile(q, q.nfiles - 1);
        if (q.state != pipestate::going || q.halt) break;
    } while (nextmail(scan, e));
    if (q.state == pipestate::going && !q.halt && out == fileout::next) endqueue(q);
    closemail(f);
    if (q.state == pipestate::lost) return fileout::lost;
    if (q.halt) return fileout::halt;
    if (q.state != pipestate::going) return fileout::close;
    return out;
}
