// SPDX-License-Identifier: MIT
// mailget's promise, guarded through the system-call seam: a message is deleted on the server
// only once its file's data is flushed and its name given, and QUIT goes out only once the
// directory is flushed. The run goes on in a forked child against a scripted POP3 box; faults
// are put under the recorder of the seam's table.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "faultsrv.h"

namespace {

using rig::call;
using rig::runout;

// ---- what every run must show ----

bool stored(const std::vector<std::string>& msgs, const std::string& bytes) {
    for (const auto& m : msgs)
        if (m == bytes) return true;
    return false;
}

// Whole .POP files only and no temporary file; each DELE k after the k-th message's fsync (after
// its last write) and its rename; QUIT after a directory fsync that follows the last rename.
::testing::AssertionResult keptpromise(const runout& r, const rig::getscene& s) {
    for (const auto& [name, bytes] : rig::files(s.maildir)) {
        if (name[0] == '.') return ::testing::AssertionFailure() << "left behind: " << name;
        if (!rig::endswith(name, ".POP") || !stored(s.box.msgs, bytes))
            return ::testing::AssertionFailure() << name << " is not a whole message";
    }
    std::vector<std::size_t> renames;  // the successful renames to a ".POP" name, in order
    for (std::size_t i = 0; i < r.calls.size(); ++i) {
        const call& c = r.calls[i];
        if ((c.name == "renameat2" || c.name == "link") && c.result == 0 && rig::endswith(c.to, ".POP"))
            renames.push_back(i);
    }
    std::string sent = rig::wire(r);
    for (std::size_t k = 1;; ++k) {
        std::size_t at = sent.find("DELE " + std::to_string(k) + "\r\n");
        if (at == std::string::npos) break;
        std::size_t dele = rig::sendof(r, at);
        if (renames.size() < k || renames[k - 1] > dele)
            return ::testing::AssertionFailure() << "DELE " << k << " before its file was named";
        const std::string& tmp = r.calls[renames[k - 1]].path;
        std::size_t lastwrite = 0, flushed = 0;
        for (std::size_t i = 0; i < renames[k - 1]; ++i) {
            const call& c = r.calls[i];
            if (c.path != tmp) continue;
            if (c.name == "write") lastwrite = i;
            if (c.name == "fsync" && c.result == 0) flushed = i;
        }
        if (!flushed || flushed < lastwrite)
            return ::testing::AssertionFailure() << "message " << k << " named before it was flushed";
    }
    std::size_t quit = sent.find("QUIT\r\n");
    if (quit != std::string::npos && !renames.empty()) {
        std::size_t quitsend = rig::sendof(r, quit);
        bool synced = false;
        for (std::size_t i = renames.back(); i < quitsend; ++i)
            synced = synced ||
                     (r.calls[i].name == "fsync" && r.calls[i].result == 0 && r.calls[i].path == s.maildir);
        if (!synced) return ::testing::AssertionFailure() << "QUIT before the directory was flushed";
    }
    return ::testing::AssertionSuccess();
}

bool shows(const runout& r, const std::string& what) {
    for (const auto& u : r.ui)
        if (u == what) return true;
    return false;
}

std::string uilist(const runout& r) {
    std::string all;
    for (const auto& u : r.ui) all += "[" + u + "] ";
    return all;
}

// ---- faults under the recorder ----

bool ismsgfile(int fd) { return rig::endswith(rig::fdpath(fd), ".POP.tmp"); }

// Which message file a fault hits: the calls on message files are counted by file.
struct target {
    std::string cur;
    int file = 0;   // the number of the current message file
    int calls = 0;  // calls on the current file so far
} hit;

void count(const std::string& path) {
    if (path != hit.cur) {
        hit.cur = path;
        ++hit.file;
        hit.calls = 0;
    }
    ++hit.calls;
}

std::string dirpath;  // the maildir, for the directory's fsync

// The flush of message 2's file fails. The files of a group may be flushed at once, in no
// fixed order: message 2's is known by its size (secondsize, set by the row).
std::size_t secondsize = 0;  // the stored size of message 2
int fsyncmsg2(int fd) {
    struct stat st {};
    if (ismsgfile(fd) && fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == secondsize) {
        errno = EIO;
        return -1;
    }
    return sysreal().fsync(fd);
}

int renamemsg2(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
    if (rig::endswith(from, ".POP.tmp")) {
        count(from);
        if (hit.file == 2) {
            errno = EIO;
            return -1;
        }
    }
    return sysreal().renameat2(fromdir, from, todir, to, flags);
}

// Message 2 is several buffers long: its second write takes half, the third finds the disk full.
ssize_t fullhalfway(int fd, const void* buf, std::size_t n) {
    if (ismsgfile(fd)) {
        count(rig::fdpath(fd));
        if (hit.file == 2 && hit.calls == 2) return sysreal().write(fd, buf, n / 2);
        if (hit.file == 2 && hit.calls > 2) {
            errno = ENOSPC;
            return -1;
        }
    }
    return sysreal().write(fd, buf, n);
}

// The write that would complete message 2's file finds the disk full: the end of a message, where
// the last of it is written out before the flush (the group's hand-off, pipelined).
std::size_t secondwritten = 0;
ssize_t fulllast(int fd, const void* buf, std::size_t n) {
    if (ismsgfile(fd)) {
        count(rig::fdpath(fd));
        if (hit.file == 2 && secondwritten + n == secondsize) {
            errno = ENOSPC;
            return -1;
        }
        if (hit.file == 2) secondwritten += n;
    }
    return sysreal().write(fd, buf, n);
}

int fsyncdir(int fd) {
    if (rig::fdpath(fd) == dirpath) {
        errno = EIO;
        return -1;
    }
    return sysreal().fsync(fd);
}

class storefault : public ::testing::Test {
protected:
    void TearDown() override {
        rig::inner = sysreal();
        hit = {};
    }
};

struct storerow {
    const char* name;
    void (*arm)();
    std::size_t named;    // message files that get their name
    std::size_t deleted;  // DELE commands sent
    bool quit;
    bool dirnamed;  // the alert names the directory, else the second message's file
};

const storerow storerows[] = {
    {"fsync of the message file fails",
     [] {
         secondsize = rig::threemessages()[1].size();
         rig::inner.fsync = fsyncmsg2;
     },
     1, 1, true, false},
    {"the rename fails", [] { rig::inner.renameat2 = renamemsg2; }, 1, 1, true, false},
    {"a write finds the disk full halfway", [] { rig::inner.write = fullhalfway; }, 1, 1, true, false},
    {"the last write of a message finds the disk full",
     [] {
         secondsize = rig::threemessages()[1].size();
         secondwritten = 0;
         rig::inner.write = fulllast;
     },
     1, 1, true, false},
    {"the directory fsync before QUIT fails", [] { rig::inner.fsync = fsyncdir; }, 3, 3, false, true},
};

// Each fault in the dialogue of one command at a time and in the pipelined one, where the files
// of a group are flushed and named together before their DELE commands go out: the same files
// kept, the same DELE commands, the same end.
TEST_F(storefault, storageorderbyfault) {
    for (bool piped : {false, true})
        for (const auto& row : storerows) {
            SCOPED_TRACE(std::string(row.name) + (piped ? ", pipelined" : ""));
            rig::getscene s(rig::threemessages(), piped);
            dirpath = s.maildir;
            hit = {};
            row.arm();
            runout r = s.run();
            rig::inner = sysreal();
            ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << uilist(r);
            EXPECT_TRUE(keptpromise(r, s));
            EXPECT_EQ(rig::files(s.maildir).size(), row.named);
            std::string sent = rig::wire(r);
            std::size_t deles = 0;
            for (std::size_t at = sent.find("DELE "); at != std::string::npos;
                 at = sent.find("DELE ", at + 1))
                ++deles;
            EXPECT_EQ(deles, row.deleted);
            EXPECT_EQ(sent.find("QUIT") != std::string::npos, row.quit);
            // The alert names the second message's file, or the directory.
            bool alerted = false;
            for (const auto& u : r.ui)
                if (u.rfind("warnbox:Unable to write to file ", 0) == 0)
                    alerted = row.dirnamed ? u == "warnbox:Unable to write to file " + s.maildir
                                           : rig::endswith(u, ".POP") && u.find('/') == std::string::npos;
            EXPECT_TRUE(alerted) << uilist(r);
            // What is on the server: everything not stored, once the server has seen QUIT.
            EXPECT_EQ(s.box.waiting(), row.quit ? 3 - static_cast<int>(row.deleted) : 3);
        }
}

// A directory that cannot be flushed: no QUIT but a reset, so the server forgets the run's DELEs
// and the next run fetches every message again.
TEST_F(storefault, afailedflushbeforequitresetsandlosesnothing) {
    rig::getscene s(rig::threemessages());
    dirpath = s.maildir;
    rig::inner.fsync = fsyncdir;
    runout first = s.run();
    rig::inner = sysreal();
    EXPECT_TRUE(shows(first, "warnbox:Unable to write to file " + s.maildir)) << uilist(first);
    EXPECT_FALSE(shows(first, "status:\n  Closing Connection..."));
    EXPECT_EQ(rig::wire(first).find("QUIT"), std::string::npos);
    ASSERT_EQ(s.box.ends.size(), 1u);
    EXPECT_EQ(s.box.ends[0], "reset");
    EXPECT_EQ(s.box.waiting(), 3);

    runout second = s.run();
    EXPECT_TRUE(keptpromise(second, s));
    EXPECT_TRUE(shows(second, "status:\n  DONE!!!")) << uilist(second);
    EXPECT_EQ(s.box.waiting(), 0);
    EXPECT_EQ(rig::files(s.maildir).size(), 6u);  // the first run's files stay; nothing is lost
}

// One command at a time, a write that fails in mid-message sends QUIT at once, before the rest of
// the message has been read: the first line read after it is a line of the message, which must
// not pass for QUIT's reply. Here every line of message 2 begins "+OK" and the server refuses the
// QUIT (message 1's DELE is forgotten): the journal must still know message 1, so that the next
// run, which receives it again, does not store it twice.
int popfiles(rig::getscene& s) {
    int named = 0;
    for (const auto& [name, bytes] : rig::files(s.maildir)) named += rig::endswith(name, ".POP");
    return named;
}

TEST_F(storefault, aquitafterabrokenmessagekeepsthejournal) {
    std::vector<std::string> msgs = rig::threemessages();
    msgs[1] = "Subject: two\r\n\r\n";
    for (int i = 0; msgs[1].size() < 200 * 1024; ++i) msgs[1] += "+OK line " + std::to_string(i) + "\r\n";
    rig::getscene s(msgs, false, true);
    s.box.quitrefused = true;
    hit = {};
    rig::inner.write = fullhalfway;
    runout first = s.run();
    rig::inner = sysreal();
    EXPECT_TRUE(rig::wire(first).find("DELE 1\r\n") != std::string::npos) << uilist(first);
    EXPECT_EQ(s.box.waiting(), 3);
    s.box.quitrefused = false;
    runout second = s.run();
    EXPECT_TRUE(shows(second, "status:\n  DONE!!!")) << uilist(second);
    EXPECT_EQ(s.box.waiting(), 0);
    EXPECT_EQ(popfiles(s), 3) << "a message stored twice";
}

// The calls through the seam in order: each message's fsync and rename before the send that
// carries its DELE, the directory's fsync before the send that carries QUIT. Pipelined, the three
// files make one group: written and handed to the writeback each, then flushed and named, the
// directory flushed, and only then the three DELE commands and QUIT, in one send.
TEST_F(storefault, orderrecorded) {
    for (bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "pipelined" : "one command at a time");
        rig::getscene s(rig::threemessages(), piped);
        runout r = s.run();
        EXPECT_TRUE(shows(r, "status:\n  DONE!!!")) << uilist(r);
        EXPECT_EQ(rig::files(s.maildir).size(), 3u);
        EXPECT_TRUE(keptpromise(r, s));
        EXPECT_EQ(s.box.waiting(), 0);
        // The record itself holds what the check needs: three named files and a directory fsync.
        int renames = 0, dirsyncs = 0;
        std::size_t firstfsync = r.calls.size(), lastrange = 0;
        for (std::size_t i = 0; i < r.calls.size(); ++i) {
            const call& c = r.calls[i];
            renames += c.name == "renameat2" && c.result == 0;
            dirsyncs += c.name == "fsync" && c.path == s.maildir;
            if (c.name == "fsync" && rig::endswith(c.path, ".POP.tmp") && firstfsync == r.calls.size())
                firstfsync = i;
            if (c.name == "syncrange") lastrange = i;
        }
        EXPECT_EQ(renames, 3);
        EXPECT_EQ(dirsyncs, 1);
        if (!piped) continue;
        EXPECT_LT(lastrange, firstfsync) << "every file handed to the writeback before the group's flush";
        std::string sent = rig::wire(r);
        std::size_t dele = sent.find("DELE 1\r\n");
        ASSERT_NE(dele, std::string::npos);
        EXPECT_EQ(sent.substr(dele), "DELE 1\r\nDELE 2\r\nDELE 3\r\nQUIT\r\n");
        EXPECT_EQ(rig::sendof(r, dele), rig::sendof(r, sent.size() - 1)) << "in one send";
    }
}

}  // namespace

namespace {

// A message file's flush takes a few milliseconds, as on a busy disk.
int fsyncslow(int fd) {
    if (ismsgfile(fd)) usleep(3000);
    return sysreal().fsync(fd);
}

// 300 messages pipelined, groups of 96, each file's flush slow: each group's files are flushed
// while the RETR commands behind them are already with the server and the fetch reads on, and a
// group's DELE commands go before any file of the next group is flushed. The promise holds all
// the same.
TEST_F(storefault, thewindowstaysfullwhileagroupisflushed) {
    constexpr int count = 300;
    std::vector<std::string> msgs;
    // Bodies of 2 KB, so that the mailbox is many of the session's reads long and there is
    // something left to read while the first group is flushed.
    for (int i = 0; i < count; ++i)
        msgs.push_back("Subject: " + std::to_string(i) + "\r\n\r\n" + std::string(2000, 'b') + "\r\n");
    rig::getscene s(msgs, true);
    rig::inner.fsync = fsyncslow;
    runout r = s.run();
    rig::inner = sysreal();
    EXPECT_TRUE(shows(r, "status:\n  DONE!!!")) << uilist(r);
    EXPECT_EQ(rig::files(s.maildir).size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(keptpromise(r, s));
    EXPECT_EQ(s.box.waiting(), 0);
    const std::string sent = rig::wire(r);
    auto sendat = [&](const std::string& cmd) {
        std::size_t at = sent.find(cmd + "\r\n");
        return at == std::string::npos ? r.calls.size() : rig::sendof(r, at);
    };
    std::vector<std::size_t> flushes;  // the fsyncs of message files, in order
    for (std::size_t i = 0; i < r.calls.size(); ++i)
        if (r.calls[i].name == "fsync" && rig::endswith(r.calls[i].path, ".POP.tmp")) flushes.push_back(i);
    ASSERT_EQ(flushes.size(), static_cast<std::size_t>(count));
    // The first group is flushed once 96 messages are in: by then the window beyond the first
    // 128 RETR commands has gone out, and the server works on it meanwhile.
    EXPECT_LT(sendat("RETR 200"), flushes[0]) << "the window waited for the first group's flush";
    int reads = 0;  // while the first group's files were flushed
    for (std::size_t i = flushes[0]; i < flushes[95]; ++i)
        reads += r.calls[i].name == "recv" && r.calls[i].result > 0;
    EXPECT_GT(reads, 0) << "the fetch stopped reading while the first group was flushed";
    EXPECT_LT(sendat("DELE 96"), flushes[96]) << "the first group's DELE commands waited";
    EXPECT_LT(sendat("DELE 192"), flushes[192]) << "the second group's DELE commands waited";
}

}  // namespace
