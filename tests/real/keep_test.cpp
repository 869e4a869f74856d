// SPDX-License-Identifier: MIT
// POP3.KEEP, KEEPDAYS and MAXSIZE against a private Dovecot: runs that fetch only new mail and
// leave the server holding all of it, a store the test writes (old dates, a reused id), messages
// too large, a damaged store, and runs killed mid-message and while QUIT is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "delayproxy.h"
#include "getpipe.h"
#include "keepstore.h"
#include "netcfg.h"
#include "piperun.h"
#include "ptyterm.h"
#include "realsrv.h"
#include "tmptree.h"

namespace {

constexpr int runms = 60000;

void keeptree(const tmptree& t, const std::string& hostport, const std::string& opts) {
    writegettree(t, hostport, false);
    t.write("MAILOPT.CFG", opts, 0600);
}

pipeopts getopts(const tmptree& t) { return progpipe(t, "mailget", {"--verbose"}); }

pipeout fetch(const tmptree& t) { return piperun(getopts(t), runms); }

// mailget --check: the counts, and every file of the mail directory as it was.
pipeout check(const tmptree& t) {
    pipeopts o = getopts(t);
    o.args = {"--check"};
    // Each file by name, contents and inode: a store written afresh has a new inode.
    auto snapshot = [&t] {
        std::map<std::string, std::string> all;
        for (const std::string& n : t.mailfiles("in")) {
            struct stat st {};
            (void)::stat(t.at("in/" + n).c_str(), &st);
            all[n] = std::to_string(st.st_ino) + ":" + t.read("in/" + n);
        }
        return all;
    };
    const auto before = snapshot();
    pipeout r = piperun(o, runms);
    EXPECT_EQ(snapshot(), before) << "--check touched the mail directory";
    return r;
}

// The stored messages' contents, one for each .POP file.
std::vector<std::string> stored(const tmptree& t) {
    std::vector<std::string> out;
    for (const std::string& n : t.mailfiles("in"))
        if (n.size() == 12 && n.substr(8) == ".POP") out.push_back(t.read("in/" + n));
    std::sort(out.begin(), out.end());
    return out;
}

// The keep store's name in the mail directory ("" without one).
std::string storename(const tmptree& t) {
    for (const std::string& n : t.mailfiles("in"))
        if (n.rfind(keepname, 0) == 0 && n.find(".new") == std::string::npos) return "in/" + n;
    return "";
}

std::string msg(int k, std::size_t body = 200) {
    return "From: m" + std::to_string(k) + "@test\nSubject: message " + std::to_string(k) + "\n\n" +
           std::string(body, static_cast<char>('a' + k % 26)) + "\n";
}

}  // namespace

// Three runs: the first stores all, the second only what arrived in between, the third nothing;
// the server holds every message throughout. Pipelined (Dovecot offers PIPELINING) and not.
TEST(keep, onlynewmailandtheserverkeepsall) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    popserver srv;
    ASSERT_TRUE(srv.start("joe", "pop pass")) << srv.error;
    for (int k = 1; k <= 3; ++k) srv.add(msg(k));
    tmptree t;
    keeptree(t, "127.0.0.1:" + std::to_string(srv.port), "POP3.KEEP = on\n");

    pipeout a = fetch(t);
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_NE(a.out.find("3 messages stored in"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("3 kept on the server"), std::string::npos) << a.out;
    EXPECT_EQ(stored(t).size(), 3u);
    EXPECT_EQ(srv.remaining(), 3) << srv.log();
    ASSERT_NE(storename(t), "");

    srv.add(msg(4));
    srv.add(msg(5));
    pipeout waiting = check(t);
    EXPECT_EQ(waiting.code, 0) << waiting.err;
    EXPECT_NE(waiting.out.find("messages: 5\n"), std::string::npos) << waiting.out;
    EXPECT_NE(waiting.out.find("new: 2\n"), std::string::npos) << waiting.out;
    pipeout b = fetch(t);
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_NE(b.out.find("2 messages stored in"), std::string::npos) << b.out;
    std::vector<std::string> want;
    for (int k = 1; k <= 5; ++k) want.push_back(crlf(msg(k)));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stored(t), want);
    EXPECT_EQ(srv.remaining(), 5);
    pipeout none = check(t);
    EXPECT_EQ(none.code, 79) << none.out << none.err;  // mail waits, none of it new
    EXPECT_NE(none.out.find("new: 0\n"), std::string::npos) << none.out;

    pipeout c = fetch(t);
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_NE(c.out.find("NO NEW MAIL!!!"), std::string::npos) << c.out;
    EXPECT_EQ(stored(t), want);
    EXPECT_EQ(srv.remaining(), 5);
    // No journal is left behind once QUIT was answered.
    for (const std::string& n : t.mailfiles("in")) EXPECT_NE(n, ".mailget.jnl");
}

// A store the test rewrites: entries dated past KEEPDAYS whose header block is as stored are
// received again and deleted without a new file; one whose header block differs (a reused id of
// the same size) is stored as new and kept, dated or not; a recent one is left alone.
TEST(keep, keepdaysandreusedids) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    struct row {
        const char* what;
        bool old;        // dated 40 days back
        bool otherhead;  // the store's header sum is not the message's
        bool deleted;    // the server no longer holds it
        bool fetched;    // a new file for it
    };
    const row rows[] = {
        {"old, as stored", true, false, true, false},
        {"old, another header block", true, true, false, true},
        {"recent, another header block (a reused id)", false, true, false, true},
        {"recent, as stored", false, false, false, false},
    };
    const int n = static_cast<int>(std::size(rows));
    popserver srv;
    ASSERT_TRUE(srv.start("joe", "pop pass")) << srv.error;
    for (int k = 1; k <= n; ++k) srv.add(msg(k));
    tmptree t;
    keeptree(t, "127.0.0.1:" + std::to_string(srv.port), "POP3.KEEP = on\nPOP3.KEEPDAYS = 30\n");
    ASSERT_EQ(fetch(t).code, 0);
    ASSERT_EQ(stored(t).size(), static_cast<std::size_t>(n));

    // The store's entries by message: Dovecot's ids rise with the messages added.
    const std::string name = storename(t);
    ASSERT_NE(name, "");
    const std::string acct = "joe@127.0.0.1:" + std::to_string(srv.port);
    std::vector<keepentry> es;
    ASSERT_EQ(keepparse(t.read(name), acct, es), keepload::loaded) << t.read(name);
    ASSERT_EQ(es.size(), static_cast<std::size_t>(n));
    std::sort(es.begin(), es.end(), [](const keepentry& a, const keepentry& b) { return a.since < b.since; });
    std::map<std::string, int> msgof;
    {
        // Each entry's message: the one whose stored header sums as the entry says.
        for (int k = 1; k <= n; ++k) {
            headsum h;
            std::string m = crlf(msg(k));
            std::size_t at = 0;
            for (std::size_t nl; (nl = m.find("\r\n", at)) != std::string::npos && !h.done; at = nl + 2)
                headfeed(h, m.substr(at, nl - at), true);
            for (keepentry& e : es)
                if (e.head == h.sum) msgof[e.uid] = k;
        }
    }
    ASSERT_EQ(msgof.size(), static_cast<std::size_t>(n));
    const std::int64_t now = std::time(nullptr);
    for (keepentry& e : es) {
        const row& r = rows[msgof[e.uid] - 1];
        if (r.old) e.since = now - 40 * 86400;
        if (r.otherhead) e.head ^= 0x5a5a5a5a;
    }
    std::sort(es.begin(), es.end(), [](const keepentry& a, const keepentry& b) { return a.uid < b.uid; });
    t.write(name, keepbytes(es, acct), 0600);
    const std::size_t before = stored(t).size();

    pipeout r2 = fetch(t);
    EXPECT_EQ(r2.code, 0) << r2.err;
    std::vector<std::string> left = srv.left();
    int fetched = 0, remaining = 0;
    for (int k = 1; k <= n; ++k) {
        const row& r = rows[k - 1];
        SCOPED_TRACE(r.what);
        bool there = std::find(left.begin(), left.end(), msg(k)) != left.end() ||
                     std::find(left.begin(), left.end(), crlf(msg(k))) != left.end();
        EXPECT_EQ(there, !r.deleted);
        fetched += r.fetched;
        remaining += !r.deleted;
    }
    EXPECT_EQ(srv.remaining(), remaining) << srv.log();
    EXPECT_EQ(stored(t).size(), before + static_cast<std::size_t>(fetched)) << r2.out;

    // The next run finds the store as it should be: nothing new, nothing deleted.
    pipeout r3 = fetch(t);
    EXPECT_EQ(r3.code, 0) << r3.err;
    EXPECT_NE(r3.out.find("NO NEW MAIL!!!"), std::string::npos) << r3.out;
    EXPECT_EQ(srv.remaining(), remaining);
}

// A message larger than POP3.MAXSIZE stays on the server, is not fetched and is named in the
// summary; with KEEP not again in the next run; without KEEP in every run, the others deleted.
TEST(keep, maxsize) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "with KEEP" : "without KEEP");
        popserver srv;
        ASSERT_TRUE(srv.start("joe", "pop pass")) << srv.error;
        srv.add(msg(1));
        srv.add(msg(2, 300000));
        srv.add(msg(3));
        tmptree t;
        keeptree(t, "127.0.0.1:" + std::to_string(srv.port),
                 std::string(keep ? "POP3.KEEP = on\n" : "") + "POP3.MAXSIZE = 100K\n");
        pipeout a = fetch(t);
        EXPECT_EQ(a.code, 0) << a.err;
        EXPECT_NE(a.out.find("2 messages stored in"), std::string::npos) << a.out;
        const std::string named = "too large, left on the server: message 2 (";
        EXPECT_NE(a.out.find(named), std::string::npos) << a.out;
        EXPECT_EQ(stored(t), (std::vector<std::string>{crlf(msg(1)), crlf(msg(3))}));
        EXPECT_EQ(srv.remaining(), keep ? 3 : 1);

        pipeout b = fetch(t);
        EXPECT_EQ(b.code, 0) << b.err;
        EXPECT_EQ(b.out.find("too large") != std::string::npos, !keep) << b.out;
        // Without KEEP message 2 is now message 1 of the mailbox.
        if (!keep) {
            EXPECT_NE(b.out.find("too large, left on the server: message 1 ("), std::string::npos);
        }
        EXPECT_EQ(stored(t).size(), 2u);
        EXPECT_EQ(srv.remaining(), keep ? 3 : 1);
    }
}

// A store that is not one a run writes ends the run before any RETR: nothing fetched, nothing
// deleted, the store left as it was.
TEST(keep, damagedstore) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    popserver srv;
    ASSERT_TRUE(srv.start("joe", "pop pass")) << srv.error;
    srv.add(msg(1));
    srv.add(msg(2));
    tmptree t;
    const std::string acct = "127.0.0.1:" + std::to_string(srv.port);
    keeptree(t, acct, "POP3.KEEP = on\n");
    ASSERT_EQ(fetch(t).code, 0);
    const std::string name = storename(t);
    ASSERT_NE(name, "");
    std::string bytes = t.read(name);
    for (const std::string& bad : {bytes.substr(0, bytes.size() - 4), bytes + "K x 1 00000000 1 s\n",
                                   std::string("mailget keep 2") + bytes.substr(14)}) {
        t.write(name, bad, 0600);
        srv.add(msg(3));
        pipeout r = fetch(t);
        EXPECT_EQ(r.code, 74) << r.err;
        EXPECT_NE(r.err.find("The keep store is damaged: nothing fetched"), std::string::npos) << r.err;
        EXPECT_EQ(stored(t).size(), 2u);
        EXPECT_EQ(t.read(name), bad);
        const std::string log = srv.log();  // the last session's logout line: no RETR
        EXPECT_EQ(log.rfind("retr="), log.rfind("retr=0/0")) << log;
    }
}

// Killed in the middle of a message, and while QUIT is held, each followed by a whole run: the
// server still holds every message, none is lost, at most one stored twice.
TEST(keep, interrupted) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    constexpr int count = 4;
    constexpr std::size_t size = 40000;
    struct row {
        const char* what;
        holdpoint hold;
    };
    const row rows[] = {
        {"killed in the middle of message 2", {way::down, "Subject: message 2\r\n", 1, way::down, size / 2}},
        {"killed while QUIT is held", {way::up, "QUIT", 1, way::up, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        popserver srv;
        ASSERT_TRUE(srv.start("joe", "pop pass")) << srv.error;
        for (int k = 1; k <= count; ++k) srv.add(msg(k, size));
        delayproxy px(srv.port, 0);
        tmptree t;
        keeptree(t, px.hostport(), "POP3.KEEP = on\n");
        px.hold(r.hold);
        {
            termrun run(progopts(t, "mailget"));
            ASSERT_TRUE(px.waithold(20000)) << run.screen() << srv.log();
            kill(run.pid(), SIGKILL);
            EXPECT_EQ(run.waitexit(10000), 128 + SIGKILL);
            px.drop();
        }
        EXPECT_EQ(srv.remaining(), count);
        pipeout again = fetch(t);
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(srv.remaining(), count);
        std::vector<std::string> files = stored(t);
        int copies = 0;
        for (int k = 1; k <= count; ++k) {
            int c = static_cast<int>(std::count(files.begin(), files.end(), crlf(msg(k, size))));
            EXPECT_GE(c, 1) << "message " << k << " lost";
            copies += c;
        }
        EXPECT_EQ(copies, static_cast<int>(files.size())) << "a file not whole";
        EXPECT_LE(copies - count, 1) << "stored twice";
        // And a third run stores nothing more.
        pipeout last = fetch(t);
        EXPECT_NE(last.out.find("NO NEW MAIL!!!"), std::string::npos) << last.out;
        EXPECT_EQ(stored(t).size(), files.size());
    }
}

// A run that finds 200 kept messages and nothing new asks for their header blocks pipelined at the
// fetch's depth: a few round trips through a proxy of 10 ms each way, not one for each message.
TEST(keep, headerblockspipelined) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    constexpr int count = 200;
    popserver srv;
    ASSERT_TRUE(srv.start("joe", "pop pass")) << srv.error;
    for (int k = 1; k <= count; ++k) srv.add(msg(k, 1000));
    delayproxy px(srv.port, 10);
    tmptree t;
    keeptree(t, px.hostport(), "POP3.KEEP = on\n");
    ASSERT_EQ(fetch(t).code, 0);
    ASSERT_EQ(stored(t).size(), static_cast<std::size_t>(count));
    const int first = px.turns();
    pipeout again = fetch(t);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("NO NEW MAIL!!!"), std::string::npos) << again.out;
    EXPECT_LE(px.turns() - first, count / pipedepth + 8);
    EXPECT_EQ(srv.remaining(), count);
}
