// SPDX-License-Identifier: MIT
// The rules of the seam under both programs' runs (mailget's with the fetch journal): a signal
// interrupting each call of the table once, and sends, writes and reads that come up short, change
// neither what the user sees nor a byte on the wire or on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "faultsrv.h"

namespace {

using rig::runout;

// Everything a run leaves that the user or the server could tell apart.
struct outcome {
    std::vector<std::string> ui;
    std::map<std::string, std::string> files;  // the maildir, or the queue directory
    std::string wire;                          // what the server received
    std::vector<std::string> ends;             // how each connection ended

    bool operator==(const outcome&) const = default;
};

// Where two outcomes part, for the failure message.
std::string parting(const outcome& a, const outcome& b) {
    std::string where;
    if (a.ui != b.ui) where += " the screen";
    if (a.files != b.files) where += " the files";
    if (a.wire != b.wire) where += " the wire";
    if (a.ends != b.ends) where += " the connection's end";
    return where.empty() ? "nothing" : where;
}

int eintrs(const runout& r, const std::string& name) {
    int n = 0;
    for (const auto& c : r.calls) n += c.name == name && c.result < 0 && c.err == EINTR;
    return n;
}

// The fetch journal's lines without the account (which holds the scripted server's port) and
// their checks.
std::string journallines(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::vector<std::string> f;
        std::string line = text.substr(at, nl - at);
        for (std::size_t from = 0, sp;; from = sp + 1) {
            sp = line.find(' ', from);
            f.push_back(line.substr(from, sp - from));
            if (sp == std::string::npos) break;
        }
        f.pop_back();
        if (f.size() > 2 && f[0] == "E") f.erase(f.begin() + 2);
        for (const std::string& w : f) out += w + " ";
        out += "\n";
    }
    return out;
}

// Two runs with the fetch journal against a mailbox that refuses QUIT: the first stores every
// message and leaves its journal checkpointed, the second reads it and deletes each message
// without fetching it again. With piped, the runs fetch pipelined, the files flushed as a group.
outcome getoutcome(int* interrupted = nullptr, const char* name = "", bool piped = false) {
    rig::getscene s(rig::threemessages(), piped, true);
    s.box.quitrefused = true;
    outcome o;
    for (int run = 0; run < 2; ++run) {
        runout r = s.run();
        if (interrupted) *interrupted += eintrs(r, name);
        o.ui.insert(o.ui.end(), r.ui.begin(), r.ui.end());
    }
    o.files = rig::files(s.maildir);
    o.files[".mailget.jnl"] = journallines(o.files[".mailget.jnl"]);
    o.wire = s.box.received;
    o.ends = s.box.ends;
    return o;
}

// mailget's run pipelined, its message files flushed as a group.
outcome pipedoutcome(int* interrupted = nullptr, const char* name = "") {
    return getoutcome(interrupted, name, true);
}

outcome putoutcome(int* interrupted = nullptr, const char* name = "") {
    rig::putscene s;
    runout r = s.run();
    if (interrupted) *interrupted += eintrs(r, name);
    return {r.ui, rig::files(s.queuedir), s.box.received, s.box.ends};
}

// ---- EINTR on one entry ----

// Every call of entry M is interrupted once: it reports EINTR, and the next call of the entry (the
// same call made again, where the rule makes it again) goes through. Those that the kernel carries
// out even when a signal interrupts them (close, connect) are made before EINTR is reported, as
// the kernel does; for them, and for poll, the call after an interrupted one is not a repeat.
template <auto M, typename T = decltype(M)>
struct eintreach;
template <auto M, typename R, typename... A>
struct eintreach<M, R (*systable::*)(A...)> {
    static inline thread_local bool owed = false;  // this thread's last call was interrupted
    static inline bool completes = false;
    static R call(A... a) {
        owed = !owed;
        if (owed) {
            if (completes) (void)(sysreal().*M)(a...);
            errno = EINTR;
            return static_cast<R>(-1);
        }
        return (sysreal().*M)(a...);
    }
};

int einval(int, const char*, int, const char*, unsigned) {
    errno = EINVAL;  // a file system without the exclusive rename: the programs link instead
    return -1;
}

struct eintrrow {
    const char* name;
    void (*arm)();
};

#define QM_ROW(e)                                      \
    {#e, [] {                                          \
         eintreach<& systable::e>::owed = false;       \
         rig::inner.e = eintreach<&systable::e>::call; \
     }},
const eintrrow eintrrows[] = {QM_SYSENTRIES(QM_ROW)};
#undef QM_ROW

// The free space is looked at only once a message passes a MiB, which these small runs never do.
bool unreached(const std::string& name) { return name == "statvfs"; }

class seamfault : public ::testing::Test {
protected:
    void TearDown() override { rig::inner = sysreal(); }
};

TEST_F(seamfault, eintroneverycallchangesnothing) {
    eintreach<& systable::close>::completes = true;
    eintreach<& systable::connect>::completes = true;
    outcome get = getoutcome(), piped = pipedoutcome(), put = putoutcome();
    ASSERT_EQ(get.files.size(), 4u) << get.wire;  // three messages stored once, and the journal
    // The second run (the first one's QUIT refused) receives all three again and stores none.
    ASSERT_NE(get.wire.find("RETR 3", get.wire.find("QUIT")), std::string::npos) << get.wire;
    const std::string& jnl = get.files[".mailget.jnl"];
    ASSERT_EQ(jnl.substr(0, 10), "E 1 uid-0 ") << jnl;
    ASSERT_NE(jnl.find("E 1 uid-2 "), std::string::npos) << jnl;
    ASSERT_NE(jnl.find("C 1 \n"), std::string::npos) << jnl;
    ASSERT_TRUE(piped.files == get.files) << "the same names, drawn in the same order, and the same bytes";
    ASSERT_FALSE(put.wire.empty());
    for (const auto& row : eintrrows) {
        SCOPED_TRACE(row.name);
        rig::inner = sysreal();
        if (std::string(row.name) == "link") rig::inner.renameat2 = einval;
        row.arm();
        int interrupted = 0;
        outcome g = getoutcome(&interrupted, row.name), p = putoutcome(&interrupted, row.name);
        if (std::string(row.name) == "link") rig::inner.renameat2 = einval;
        row.arm();
        outcome gp = pipedoutcome(&interrupted, row.name);
        EXPECT_TRUE(g == get) << "mailget differs in" << parting(g, get);
        EXPECT_TRUE(gp == piped) << "mailget pipelined differs in" << parting(gp, piped);
        EXPECT_TRUE(p == put) << "mailput differs in" << parting(p, put);
        if (!unreached(row.name)) {
            EXPECT_GE(interrupted, 1) << "no run made this call";
        }
    }
}

// ---- short counts ----

int turn = 0;  // varies the short counts from call to call

ssize_t shortsend(int fd, const void* b, std::size_t n, int flags) {
    return sysreal().send(fd, b, n < 7 ? n : 1 + static_cast<std::size_t>(turn++ % 7), flags);
}

ssize_t shortwrite(int fd, const void* b, std::size_t n) {
    std::size_t most = 1 + static_cast<std::size_t>(turn++ % 4096);
    return sysreal().write(fd, b, n < most ? n : most);
}

ssize_t shortrecv(int fd, void* b, std::size_t n, int flags) {
    return sysreal().recv(fd, b, n < 5 ? n : 1 + static_cast<std::size_t>(turn++ % 5), flags);
}

ssize_t shortread(int fd, void* b, std::size_t n) {
    return sysreal().read(fd, b, n < 100 ? n : 1 + static_cast<std::size_t>(turn++ % 100));
}

struct shortrow {
    const char* name;
    void (*arm)();
};

const shortrow shortrows[] = {
    {"short sends", [] { rig::inner.send = shortsend; }},
    {"short writes", [] { rig::inner.write = shortwrite; }},
    {"short receives and reads",
     [] {
         rig::inner.recv = shortrecv;
         rig::inner.read = shortread;
     }},
};

TEST_F(seamfault, shortcountschangenothing) {
    outcome get = getoutcome(), piped = pipedoutcome(), put = putoutcome();
    for (const auto& row : shortrows) {
        SCOPED_TRACE(row.name);
        rig::inner = sysreal();
        row.arm();
        outcome g = getoutcome(), gp = pipedoutcome(), p = putoutcome();
        EXPECT_TRUE(g == get) << "mailget differs in" << parting(g, get);
        EXPECT_TRUE(gp == piped) << "mailget pipelined differs in" << parting(gp, piped);
        EXPECT_TRUE(p == put) << "mailput differs in" << parting(p, put);
    }
}

}  // namespace
