// SPDX-License-Identifier: MIT
// mailget against scripted POP3 servers on loopback, through the real program in a
// pseudo-terminal: the exact dialogue, the stored bytes, the STAT rule, refusals, the password
// prompt, failures in the middle of a message and where the files go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crc32c.h"
#include "journal.h"
#include "keepstore.h"
#include "netcfg.h"
#include "piperun.h"
#include "popsrv.h"
#include "ptyterm.h"
#include "scriptsrv.h"
#include "stepgate.h"
#include "tmptree.h"

namespace {

// The .POP files of a directory by their contents; anything else found is reported in others.
std::vector<std::string> popfiles(const tmptree& t, const std::string& rel,
                                  std::vector<std::string>* others = nullptr) {
    std::vector<std::string> out;
    for (const std::string& n : t.mailfiles(rel)) {
        if (n == "." || n == "..") continue;
        bool pop = n.size() == 12 && n.substr(8) == ".POP" && n.find_first_not_of("0123456789abcdef") == 8;
        if (pop) out.push_back(t.read(rel.empty() ? n : rel + "/" + n));
        else if (others) others->push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A run against srv with the mail going to tree/in.
struct getrunner {
    tmptree tree;
    cfgfields f;
    explicit getrunner(const scriptsrv& srv, const std::string& stack = "SOCKDELAY=5\n") {
        writestack(tree, stack);
        tree.mkdir("in");
        f.popacct = "joe@" + srv.hostport();
        f.poppass = "secret";
        f.popplace = tree.at("in");
    }
    termopts opts() {
        writepopcfg(tree, f);
        return progopts(tree, "mailget");
    }
    // A run in the plain-text face with --verbose, whose status lines can be read in their order.
    pipeout verbose(int ms) {
        writepopcfg(tree, f);
        pipeopts o;
        o.prog = "mailget";
        o.args = {"--verbose"};
        o.env = {"POP.CFG=" + tree.path(), "WATTCP.CFG=" + tree.path()};
        o.cwd = tree.path();
        return piperun(o, ms);
    }
};

const std::string longline(3000, 'L');

// The wire form of three messages and what must be stored of each.
const std::vector<std::string> wire = {
    "Subject: one\r\n\r\n..\r\n.word\r\n .\r\n...\r\nend\r\n",
    "Subject: two\r\n\r\n" + longline + "\r\n.." + longline + "\r\n",
    "",
};
const std::vector<std::string> stored = {
    "Subject: one\r\n\r\n.\r\nword\r\n .\r\n..\r\nend\r\n",
    "Subject: two\r\n\r\n" + longline + "\r\n." + longline + "\r\n",
    "",
};

std::vector<std::string> sortedcopy(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The orderly end: "DONE!!!" in the Status window, then after the pause the exit code of the
// run: 0, or that of a failure the orderly end followed.
void expectdone(termrun& t, int code = 0) {
    EXPECT_TRUE(t.waitat(10, 19, "  DONE!!!", 8000)) << t.screen();
    EXPECT_EQ(t.waitexit(5000), code) << t.screen();
    EXPECT_TRUE(t.termrestored());
}

}  // namespace

TEST(mailget, fetchesthreemessagesanddeleteseachonceitisstored) {
    std::mutex mu;
    std::vector<std::string> atdele;  // what stood in the directory when each DELE came
    tmptree* where = nullptr;
    popscript s;
    s.msgs = wire;
    s.atdele = [&](int i) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> others;
        std::vector<std::string> files = popfiles(*where, "in", &others);
        std::vector<std::string> want(stored.begin(), stored.begin() + i);
        // Beside the stored files at most the next message's hidden file, still empty.
        bool spare =
            others.empty() || (others.size() == 1 && others[0].size() == 17 && others[0][0] == '.' &&
                               others[0].substr(9) == ".POP.tmp" && where->read("in/" + others[0]).empty());
        atdele.push_back(files == sortedcopy(want) && spare ? "ok" : "missing");
    };
    scriptsrv srv(popserve(s));
    getrunner r(srv);
    where = &r.tree;
    termrun t(r.opts());
    expectdone(t);
    ASSERT_TRUE(srv.done(5000));
    EXPECT_EQ(srv.received(),
              "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\n"
              "RETR 3\r\nDELE 3\r\nQUIT\r\n");
    EXPECT_EQ(atdele, (std::vector<std::string>{"ok", "ok", "ok"}));
    std::vector<std::string> others;
    EXPECT_EQ(popfiles(r.tree, "in", &others), sortedcopy(stored));
    EXPECT_TRUE(others.empty());
}

// POP3.CAPA = on in the clear: CAPA right after the greeting, its whole listing read (a line
// longer than a line buffer, a dot-stuffed line) and nothing in it taken for the next reply; a
// refusal leaves the dialogue as it is without extensions, but for UIDL tried once after STAT
// (refused here too). Off, no CAPA goes out.
TEST(mailget, capabilitiesasked) {
    struct cs {
        const char* what;
        const char* opt;
        std::string capa;
        bool asked;
    };
    const cs cases[] = {
        {"a listing", "POP3.CAPA = on\n", "+OK list\r\nTOP\r\n..X-DOT\r\n" + longline + "\r\nUSER\r\n.\r\n",
         true},
        {"refused", "POP3.CAPA = on\n", "", true},
        {"a listing that never ends", "POP3.CAPA = on\n", "", true},
        {"off", "POP3.CAPA = off\n", "+OK\r\nTOP\r\n.\r\n", false},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        popscript s;
        s.msgs = wire;
        s.capa = c.capa;
        const bool flood = std::string(c.what) == "a listing that never ends";
        if (flood) s.flood = "CAPA";
        scriptsrv srv(popserve(s));
        getrunner r(srv);
        r.tree.write("MAILOPT.CFG", c.opt, 0600);
        termrun t(r.opts());
        if (flood) {
            EXPECT_TRUE(t.waittext("+OK Capability list follows", 8000)) << t.screen();
            t.send("\r");
            expectdone(t, 76);
            ASSERT_TRUE(srv.done(8000));
            EXPECT_EQ(srv.received(), "CAPA\r\nQUIT\r\n");
            continue;
        }
        expectdone(t);
        ASSERT_TRUE(srv.done(5000));
        // An answered CAPA makes the extended dialogue, with LIST after STAT.
        const bool answered = c.asked && !c.capa.empty();
        EXPECT_EQ(srv.received(), std::string(c.asked ? "CAPA\r\n" : "") +
                                      "USER joe\r\nPASS secret\r\nSTAT\r\n" + (answered ? "LIST\r\n" : "") +
                                      (c.asked && c.capa.empty() ? "UIDL\r\n" : "") +
                                      "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\nDELE 3\r\nQUIT\r\n");
        EXPECT_EQ(popfiles(r.tree, "in"), sortedcopy(stored));
    }
}

// A CAPA listing with PIPELINING: the RETR commands go out ahead, each DELE only once its file is
// named, QUIT behind the last DELE; the user sees the same status lines in the same order, and
// the same files are stored, as with a listing without it (one command at a time).
TEST(mailget, pipelinedfetchlooksthesame) {
    const std::string head = "CAPA\r\nUSER joe\r\nPASS secret\r\nSTAT\r\nLIST\r\n";
    struct cs {
        const char* what;
        const char* capa;
        std::string dialogue;
    };
    const cs cases[] = {
        {"one command at a time", "+OK\r\nUSER\r\n.\r\n",
         head + "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\nDELE 3\r\nQUIT\r\n"},
        {"pipelined", "+OK\r\nUSER\r\npipelining\r\n.\r\n",
         head + "RETR 1\r\nRETR 2\r\nRETR 3\r\nDELE 1\r\nDELE 2\r\nDELE 3\r\nQUIT\r\n"},
    };
    std::string shown;  // the status lines of the first case
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        popscript s;
        s.msgs = wire;
        s.capa = c.capa;
        scriptsrv srv(popserve(s));
        getrunner r(srv);
        r.tree.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
        pipeout out = r.verbose(20000);
        EXPECT_EQ(out.code, 0) << out.err;
        ASSERT_TRUE(srv.done(5000));
        EXPECT_EQ(srv.received(), c.dialogue);
        std::vector<std::string> others;
        EXPECT_EQ(popfiles(r.tree, "in", &others), sortedcopy(stored));
        EXPECT_TRUE(others.empty());
        EXPECT_NE(out.out.find("Requesting Message 3 of 3...\nRetrieving Message 3 of 3...\nClosing"),
                  std::string::npos)
            << out.out;
        std::string lines = out.out;  // the summary names the run's own directory
        if (std::size_t at = lines.find(r.tree.at("in")); at != std::string::npos)
            lines.replace(at, r.tree.at("in").size(), "DIR");
        if (shown.empty()) shown = lines;
        else EXPECT_EQ(lines, shown);
    }
}

// With PIPELINING, after a refused RETR, DELE, USER or PASS no further command goes out: the
// replies in flight are read and what they bring is passed over, the messages received whole
// before it are kept without DELE (they stay on the server), the protocol error window names the
// command as the dialogue of one command at a time does, and QUIT ends the run. A server that
// closes in the middle of the window: its end report, the messages received whole kept, no
// partial file.
TEST(mailget, pipelinedrefusalsandacloseinthewindow) {
    const std::vector<std::string> five = {"one\r\n", "two\r\n", "three\r\n", "four\r\n", "five\r\n"};
    const std::string head = "CAPA\r\nUSER joe\r\nPASS secret\r\nSTAT\r\nLIST\r\n";
    std::string retr5, retr3;
    for (int i = 1; i <= 5; ++i) (i <= 3 ? retr3 : retr5) += "RETR " + std::to_string(i) + "\r\n";
    retr5 = retr3 + retr5;
    struct cs {
        const char* what;
        std::string refusecmd;
        int cutmsg;
        std::size_t msgs;
        const char* sent;      // the refused command as the window shows it; null: the close
        const char* expected;  // the window's sample reply
        std::string dialogue;
        std::vector<std::string> stored;
        int code;
    };
    const cs cases[] = {
        {"a refused RETR in the middle of the window",
         "RETR 3",
         0,
         5,
         "RETR 3",
         "+OK <msg size>",
         head + retr5 + "QUIT\r\n",
         {"one\r\n", "two\r\n"},
         76},
        {"a refused DELE",
         "DELE 2",
         0,
         3,
         "DELE 2",
         "+OK Message Deleted",
         head + retr3 + "DELE 1\r\nDELE 2\r\nDELE 3\r\nQUIT\r\n",
         {"one\r\n", "three\r\n", "two\r\n"},
         76},
        {"a close in the middle of the window",
         "",
         3,
         5,
         nullptr,
         nullptr,
         head + retr5,
         {"one\r\n", "two\r\n"},
         75},
        // USER, PASS and STAT went in one write: the reply to STAT behind the refusal is passed over.
        {"a refused PASS",
         "PASS secret",
         0,
         5,
         "PASS <your password>",
         "+OK Login accepted",
         head + "QUIT\r\n",
         {},
         77},
        {"a refused USER", "USER joe", 0, 5, "USER joe", "+OK User ID Accepted", head + "QUIT\r\n", {}, 77},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        popscript s;
        s.msgs.assign(five.begin(), five.begin() + static_cast<std::ptrdiff_t>(c.msgs));
        s.capa = "+OK\r\nPIPELINING\r\n.\r\n";
        s.refusecmd = c.refusecmd;
        s.refusal = "-ERR refused";
        s.cutmsg = c.cutmsg;
        scriptsrv srv(popserve(s));
        getrunner r(srv);
        r.tree.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
        termrun t(r.opts());
        if (c.sent) {
            ASSERT_TRUE(t.waitat(9, 7, std::string("   ") + c.sent)) << t.screen();
            EXPECT_TRUE(t.waitat(12, 7, std::string("   ") + c.expected)) << t.screen();
            EXPECT_TRUE(t.waitat(15, 7, "   " + s.refusal)) << t.screen();
            t.send("x");
            expectdone(t, c.code);
        } else {
            ASSERT_TRUE(t.waittext("The Remote Host Closed Prematurely")) << t.screen();
            t.send("x");
            EXPECT_EQ(t.waitexit(5000), c.code);
        }
        ASSERT_TRUE(srv.done(8000));
        EXPECT_EQ(srv.received(), c.dialogue);
        std::vector<std::string> others;
        EXPECT_EQ(popfiles(r.tree, "in", &others), c.stored);
        EXPECT_TRUE(others.empty()) << others.front();
    }
}

// A count that cannot be the mailbox's (no digits, a sign, more than 9,999,999) is refused as a
// STAT without a space is: nothing is fetched or deleted.
TEST(mailget, statreplies) {
    struct cs {
        const char* reply;
        std::size_t fetched;
        bool refused;
    };
    const cs cases[] = {
        {"+OK 0 0", 0, false},      {"+OK", 0, true},      {"+OK     2 2000", 2, false},
        {"+OK no number", 0, true}, {"+OK -1 0", 0, true}, {"+OK 10000000 1000", 0, true},
    };
    for (const cs& c : cases) {
        popscript s;
        s.msgs = {"a\r\n", "b\r\n", "c\r\n"};
        s.statreply = c.reply;
        scriptsrv srv(popserve(s));
        getrunner r(srv);
        termrun t(r.opts());
        std::string dialogue = "USER joe\r\nPASS secret\r\nSTAT\r\n";
        if (c.refused) {
            ASSERT_TRUE(t.waittext("   +OK <num msgs> <size>")) << t.screen();
            EXPECT_TRUE(t.waittext("   STAT")) << t.screen();
            t.send("x");
        } else if (c.fetched == 0) {
            ASSERT_TRUE(t.waitat(10, 19, "  NO NEW MAIL!!!   Hit any key!!!")) << t.screen();
            t.settle(200);
            EXPECT_EQ(srv.received(), dialogue) << "nothing more before the key";
            t.send("x");
        }
        for (std::size_t i = 1; i <= c.fetched; ++i)
            dialogue += "RETR " + std::to_string(i) + "\r\nDELE " + std::to_string(i) + "\r\n";
        expectdone(t, c.refused ? 76 : 0);
        ASSERT_TRUE(srv.done(5000));
        EXPECT_EQ(srv.received(), dialogue + "QUIT\r\n") << c.reply;
        EXPECT_EQ(popfiles(r.tree, "in").size(), c.fetched) << c.reply;
    }
}

// ---- mailboxes past 16 bits ----

namespace {

constexpr int bigcount = 70000;  // past 65,535, where a 16-bit count wraps to 4,464

// Message i of a mailbox served by rule, as stored (and as sent: no line begins with ".").
std::string bigbody(int i) {
    return "Subject: m" + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) + "\r\n";
}

// A mailbox of count messages of bigbody and how its server answers; LIST gives their sizes.
struct bigbox {
    int count = 0;
    std::string statreply;                       // "": "+OK <count> <30 bytes each>"
    std::string capa;                            // the whole reply to CAPA; "": refused
    bool uidl = false;                           // UIDL lists message i as "id-i"; false: refused
    std::string refuse;                          // this whole command is answered "-ERR no"
    std::function<void(const std::string&)> at;  // runs for each command before it is answered
};

// What a mailbox served by rule went through.
struct bigtally {
    int retrieved = 0;     // RETR answered with its message
    int deleted = 0;       // DELE answered "+OK" after the message's RETR
    int deletedalone = 0;  // DELE answered "+OK" without a RETR of the message
    bool inorder = true;   // each RETR for the message after the last one; nothing refused
    bool quit = false;     // QUIT came, and nothing after it
    std::string head;      // the commands up to STAT's reply
};

// The POP3 server for a bigbox, the replies to the commands that came together in one write, so
// that a pipelining client's window costs it one read and one write; t is kept as each command
// comes.
scriptsrv::script servebig(const bigbox& b, bigtally& t) {
    popscript s;
    s.batch = true;
    s.passreply = "+OK";
    s.capa = b.capa;
    s.statreply = b.statreply.empty() ? "+OK " + std::to_string(b.count) + " " + std::to_string(b.count * 30)
                                      : b.statreply;
    s.refusecmd = b.refuse;
    s.list = "+OK\r\n";
    for (int k = 1; k <= b.count; ++k) {
        s.msgs.push_back(bigbody(k));
        s.list += std::to_string(k) + " " + std::to_string(bigbody(k).size()) + "\r\n";
    }
    s.list += ".\r\n";
    if (b.uidl) {
        s.uidl = "+OK\r\n";
        for (int k = 1; k <= b.count; ++k) s.uidl += std::to_string(k) + " id-" + std::to_string(k) + "\r\n";
        s.uidl += ".\r\n";
    }
    struct seen {
        std::vector<char> state;  // by message: 1 retrieved, 2 deleted
        int lastretr = 0;
        bool counted = false;
        bool quit = false;
    };
    auto v = std::make_shared<seen>();
    v->state.assign(static_cast<std::size_t>(b.count) + 1, 0);
    s.before = [v, &t, b](const std::string& cmd) {
        if (cmd == "greeting") return;
        if (!v->counted) t.head += cmd + "\r\n";
        if (b.at) b.at(cmd);
        const std::string word = cmdword(cmd);
        int i = word == "RETR" || word == "DELE" ? std::atoi(cmd.c_str() + 5) : 0;
        char& st = v->state[i >= 1 && i <= b.count ? static_cast<std::size_t>(i) : 0];
        if (cmd == b.refuse) {
            t.inorder = false;
        } else if (word == "STAT") {
            v->counted = true;
        } else if (word == "RETR" && i > 0 && st == 0) {
            t.inorder = t.inorder && i == v->lastretr + 1;
            v->lastretr = i;
            st = 1;
            ++t.retrieved;
        } else if (word == "DELE" && i > 0 && st != 2) {
            ++(st == 1 ? t.deleted : t.deletedalone);
            st = 2;
        } else if (word == "QUIT") {
            v->quit = true;
        } else if (word != "CAPA" && word != "USER" && word != "PASS" && cmd != "LIST" &&
                   !(word == "UIDL" && b.uidl)) {
            t.inorder = false;
        }
    };
    // Nothing after QUIT: what the client sent ends with it, to the last byte read before the close.
    return [s, v, &t](srvconn& c) {
        popserve(s)(c);
        t.quit = v->quit && c.got().ends_with("QUIT\r\n");
    };
}

int entries(const tmptree& t, const std::string& acct);  // the journal's entries of acct

// The mail directory on a file system of its own in memory (in a mount namespace of this test's),
// when we may mount one: the test is then about the dialogue, not the disk's flushes. False when
// the directory stays where it is.
bool inmemory(const tmptree& t, const std::string& rel) {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("tmpfs", t.at(rel).c_str(), "tmpfs", 0, "size=512m,nr_inodes=200k") == 0;
}

}  // namespace

// A mailbox of 70,000 messages is emptied in one run, in the dialogue of one command at a time and
// in the pipelined one: every message stored once and deleted once, in order, the status lines and
// the trace carrying the whole numbers, the summary counting them all.
TEST(mailget, amailboxpast16bitsisemptiedinonerun) {
    struct cs {
        const char* what;
        const char* opt;  // MAILOPT.CFG; null: none, the plain dialogue
        std::string capa;
        std::string head;
    };
    const cs cases[] = {
        {"one command at a time", nullptr, "", "USER joe\r\nPASS secret\r\nSTAT\r\n"},
        {"pipelined, with the journal", "POP3.CAPA = on\n", "+OK\r\nPIPELINING\r\nUIDL\r\nUSER\r\n.\r\n",
         "CAPA\r\nUSER joe\r\nPASS secret\r\nSTAT\r\n"},
    };
    std::vector<std::string> want;
    for (int i = 1; i <= bigcount; ++i) want.push_back(bigbody(i));
    std::sort(want.begin(), want.end());
    bool mounted = false;
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        bigtally tally;
        bigbox b;
        b.count = bigcount;
        b.capa = c.capa;
        b.uidl = true;  // asked for only when CAPA offers it
        // With the journal, every message is journaled by the time its DELE comes.
        int journaled = -1;
        const tmptree* where = nullptr;
        const std::string* acct = nullptr;
        b.at = [&](const std::string& cmd) {
            if (cmd == "DELE 70000" && where) journaled = entries(*where, *acct);
        };
        scriptsrv srv(servebig(b, tally));
        getrunner r(srv, "SOCKDELAY=20\nDEBUG.PROTO=on\n");
        where = &r.tree;
        acct = &r.f.popacct;
        if (c.opt) r.tree.write("MAILOPT.CFG", c.opt, 0600);
        if (!mounted) mounted = inmemory(r.tree, "in");
        else mount("tmpfs", r.tree.at("in").c_str(), "tmpfs", 0, "size=512m,nr_inodes=200k");
        pipeout out = r.verbose(120000);
        EXPECT_EQ(out.code, 0) << out.err;
        ASSERT_TRUE(srv.done(10000));
        EXPECT_EQ(tally.head, c.head);
        EXPECT_EQ(tally.retrieved, bigcount);
        EXPECT_EQ(tally.deleted, bigcount);
        EXPECT_EQ(tally.deletedalone, 0);
        EXPECT_TRUE(tally.inorder);
        EXPECT_TRUE(tally.quit);
        EXPECT_EQ(journaled, c.opt ? bigcount : 0);
        EXPECT_FALSE(r.tree.exists("in/.mailget.jnl"));  // forgotten once QUIT was answered
        for (const std::string& line :
             {std::string(
                  "Getting Status...\nRequesting Message 1 of 70000...\nRetrieving Message 1 of 70000...\n"),
              std::string("Retrieving Message 65536 of 70000...\nRequesting Message 65537 of 70000...\n"),
              std::string("Retrieving Message 70000 of 70000...\nClosing Connection...\n"),
              std::string("70000 messages stored in ")})
            EXPECT_NE(out.out.find(line), std::string::npos) << line << out.out.substr(out.out.size() - 300);
        std::string trace = r.tree.read("WATTCP.DBG");
        for (const char* line : {"< +OK 70000 2100000\n", "> RETR 65536\n", "> DELE 65536\n",
                                 "> RETR 70000\n", "> DELE 70000\n"})
            EXPECT_NE(trace.find(line), std::string::npos) << line;
        std::vector<std::string> others;
        std::vector<std::string> files = popfiles(r.tree, "in", &others);
        EXPECT_EQ(files.size(), want.size());
        EXPECT_TRUE(files == want);
        EXPECT_TRUE(others.empty());
        if (mounted) umount2(r.tree.at("in").c_str(), MNT_DETACH);
    }
}

// In the pipelined dialogue, STAT goes out behind USER and PASS: a count past the run's limit is
// refused there as in the dialogue of one command at a time, and nothing is fetched or deleted.
TEST(mailget, pipelinedcountpastthelimit) {
    bigtally tally;
    bigbox b;
    b.count = 3;
    b.statreply = "+OK 10000000 300000000";
    b.capa = "+OK\r\nPIPELINING\r\n.\r\n";
    scriptsrv srv(servebig(b, tally));
    getrunner r(srv);
    r.tree.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
    termrun t(r.opts());
    ASSERT_TRUE(t.waitat(9, 7, "   STAT")) << t.screen();
    EXPECT_TRUE(t.waitat(12, 7, "   +OK <num msgs> <size>")) << t.screen();
    EXPECT_TRUE(t.waitat(15, 7, "   +OK 10000000 300000000")) << t.screen();
    t.send("x");
    expectdone(t, 76);
    ASSERT_TRUE(srv.done(5000));
    EXPECT_EQ(srv.received(), "CAPA\r\nUSER joe\r\nPASS secret\r\nSTAT\r\nLIST\r\nQUIT\r\n");
    EXPECT_EQ(tally.retrieved + tally.deleted, 0);
    EXPECT_TRUE(popfiles(r.tree, "in").empty());
}

// A mailbox of more messages than the journal keeps: its UIDL listing is read and the journal left
// out, as the protocol trace notes, and the run goes on as without it.
TEST(mailget, amailboxpastthejournalslimit) {
    bigtally tally;
    bigbox b;
    b.count = static_cast<int>(jnlentriesmax) + 1;
    b.capa = "+OK\r\nUIDL\r\n.\r\n";
    b.uidl = true;
    b.refuse = "RETR 2";
    scriptsrv srv(servebig(b, tally));
    getrunner r(srv, "SOCKDELAY=5\nDEBUG.PROTO=on\n");
    r.tree.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
    writepopcfg(r.tree, r.f);
    pipeopts o;
    o.prog = "mailget";
    o.env = {"POP.CFG=" + r.tree.path(), "WATTCP.CFG=" + r.tree.path()};
    o.cwd = r.tree.path();
    pipeout out = piperun(o, 30000);
    EXPECT_EQ(out.code, 76) << out.err;
    ASSERT_TRUE(srv.done(5000));
    EXPECT_EQ(tally.head, "CAPA\r\nUSER joe\r\nPASS secret\r\nSTAT\r\n");
    EXPECT_EQ(tally.retrieved, 1);
    EXPECT_EQ(tally.deleted, 1);
    EXPECT_TRUE(tally.quit);
    std::string trace = r.tree.read("WATTCP.DBG");
    EXPECT_NE(trace.find("> UIDL\n"), std::string::npos);
    EXPECT_NE(trace.find("* Journal: not used; the UIDL listing has more messages than the journal keeps\n"),
              std::string::npos);
    EXPECT_EQ(popfiles(r.tree, "in"), std::vector<std::string>{bigbody(1)});
}

// Message numbers of five to seven digits in the Status window: "Retrieving Message 1 of n..." stands
// whole (n is the whole count, not its low 16 bits); "Message 10000 of 10000 already stored..." is
// 42 characters and loses what passes the window's right edge, as any line the window kit writes,
// the border staying where it is.
TEST(mailget, longnumbersinthestatuswindow) {
    for (const char* count : {"70000", "9999999"}) {
        SCOPED_TRACE(count);
        popscript s;
        s.msgs = {"one\r\n", "two\r\n"};
        s.statreply = std::string("+OK ") + count + " 100";
        s.late = "body";
        s.latems = 1500;
        s.refusecmd = "RETR 2";
        scriptsrv srv(popserve(s));
        getrunner r(srv);
        termrun t(r.opts());
        const std::string line = std::string("  Retrieving Message 1 of ") + count + "...";
        ASSERT_TRUE(t.waitat(10, 19, line)) << t.screen();
        EXPECT_EQ(t.text(10, 19, 40), line + std::string(40 - line.size(), ' ')) << t.screen();
        ASSERT_TRUE(t.waitat(9, 7, "   RETR 2")) << t.screen();
        t.send("x");
        expectdone(t, 76);
        ASSERT_TRUE(srv.done(5000));
        EXPECT_EQ(srv.received(),
                  "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n");
        EXPECT_EQ(popfiles(r.tree, "in"), std::vector<std::string>{"one\r\n"});
    }

    // Every message of 10,000 stored by an earlier run: each is received and found in the journal,
    // none stored again, the server held at the last one's DELE while the screen is read.
    constexpr int known = 10000;
    stepgate gate;
    bigtally tally;
    bigbox b;
    b.count = known;
    b.capa = "+OK\r\nUIDL\r\n.\r\n";
    b.uidl = true;
    b.at = [&gate](const std::string& cmd) {
        if (cmd == "DELE 10000") gate.hold(1, 10000);
    };
    scriptsrv srv(servebig(b, tally));
    getrunner r(srv);
    r.tree.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
    {
        journal j;
        ASSERT_EQ(jnlopen(j, r.tree.at("in").c_str(), r.f.popacct), jnlload::fresh);
        for (int i = 1; i <= known; ++i) {
            const std::string body = bigbody(i);
            ASSERT_EQ(
                jnladd(j, "id-" + std::to_string(i), "0000beef.POP", body.size(), crc32c(crc32cstart, body)),
                jnlput::ok);
        }
        ASSERT_EQ(jnlmark(j), jnlput::ok);
    }
    termrun t(r.opts());
    const std::string cut = std::string("  Message 10000 of 10000 already stored...").substr(0, 40);
    EXPECT_TRUE(t.waitat(10, 19, cut, 30000)) << t.screen();
    EXPECT_EQ(t.text(10, 59, 1), "\u2551") << t.screen();
    EXPECT_EQ(t.text(10, 60, 3), "   ") << t.screen();
    gate.open(1);
    expectdone(t);
    ASSERT_TRUE(srv.done(5000));
    EXPECT_EQ(tally.retrieved, known);
    EXPECT_EQ(tally.deleted, known);
    EXPECT_TRUE(tally.quit);
    EXPECT_TRUE(popfiles(r.tree, "in").empty());
}

TEST(mailget, aserverthatnevercloses) {
    // After QUIT the close is waited for at most the standard wait; the run still ends well.
    popscript s;
    s.msgs = {"one\r\n"};
    s.quitsilent = true;
    scriptsrv srv(popserve(s));
    getrunner r(srv, "SOCKDELAY=1\n");
    termrun t(r.opts());
    expectdone(t);
    EXPECT_EQ(popfiles(r.tree, "in"), std::vector<std::string>{"one\r\n"});
    EXPECT_TRUE(srv.done(6000));
    EXPECT_EQ(srv.received(), "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n");
}

TEST(mailget, replieslongerthanalinestaywithinthatreply) {
    popscript s;
    s.greeting = "+OK " + std::string(600, 'g');
    s.statreply = "+OK 1 100 " + std::string(1200, 's');
    s.msgs = {"one\r\n"};
    scriptsrv srv(popserve(s));
    getrunner r(srv);
    termrun t(r.opts());
    expectdone(t);
    EXPECT_TRUE(srv.done(5000));
    EXPECT_EQ(srv.received(), "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n");
    EXPECT_EQ(popfiles(r.tree, "in"), std::vector<std::string>{"one\r\n"});
}

// PASS, RETR and the message lines are waited for 300 seconds, every other reply only the
// standard wait: with SOCKDELAY=1 a reply two seconds late ends the run in a time-out only there.
TEST(mailget, whichreplieswaitlong) {
    const std::string upto[] = {"", "USER joe\r\n", "USER joe\r\nPASS secret\r\nSTAT\r\n",
                                "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\n"};
    struct cs {
        const char* late;
        const std::string* dialogue;
    };  // dialogue null: waited for
    const cs cases[] = {{"greeting", &upto[0]}, {"USER", &upto[1]}, {"PASS", nullptr}, {"STAT", &upto[2]},
                        {"RETR", nullptr},      {"body", nullptr},  {"DELE", &upto[3]}};
    for (const cs& c : cases) {
        popscript s;
        s.msgs = {"one\r\n"};
        s.late = c.late;
        s.latems = 2000;
        scriptsrv srv(popserve(s));
        getrunner r(srv, "SOCKDELAY=1\n");
        termrun t(r.opts());
        if (c.dialogue) {
            ASSERT_TRUE(t.waittext("Connection timed out", 6000)) << c.late << "\n" << t.screen();
            t.send("x");
            EXPECT_EQ(t.waitexit(5000), 75) << c.late;
            ASSERT_TRUE(srv.done(8000));
            EXPECT_EQ(srv.received(), *c.dialogue) << c.late;
        } else {
            expectdone(t);
            ASSERT_TRUE(srv.done(8000));
            EXPECT_EQ(srv.received(), "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n")
                << c.late;
        }
        EXPECT_EQ(popfiles(r.tree, "in").size(), std::string(c.late) == "DELE" || !c.dialogue ? 1u : 0u)
            << c.late;
    }
}

// A refused USER, RETR or DELE: the protocol error window with the command as sent and its
// expected reply, then QUIT and the orderly end. A refused RETR stores nothing; after a refused
// DELE the message's file is complete and kept (the message stays on the server).
TEST(mailget, refusalsendinorder) {
    struct cs {
        const char* word;
        const char* sent;
        const char* expected;
        const char* dialogue;
        std::size_t files;
        int code;
    };
    const cs cases[] = {
        {"USER", "USER joe", "+OK User ID Accepted", "USER joe\r\n", 0, 77},
        {"RETR", "RETR 1", "+OK <msg size>", "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\n", 0, 76},
        {"DELE", "DELE 1", "+OK Message Deleted", "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\n",
         1, 76},
    };
    for (const cs& c : cases) {
        popscript s;
        s.msgs = {"one\r\n", "two\r\n"};
        s.refuse = c.word;
        s.refusal = std::string("-ERR not ") + c.word;
        scriptsrv srv(popserve(s));
        getrunner r(srv);
        termrun t(r.opts());
        ASSERT_TRUE(t.waitat(9, 7, std::string("   ") + c.sent)) << c.word << "\n" << t.screen();
        EXPECT_TRUE(t.waitat(12, 7, std::string("   ") + c.expected)) << t.screen();
        EXPECT_TRUE(t.waitat(15, 7, "   " + s.refusal)) << t.screen();
        t.send("x");
        expectdone(t, c.code);
        ASSERT_TRUE(srv.done(5000));
        EXPECT_EQ(srv.received(), std::string(c.dialogue) + "QUIT\r\n") << c.word;
        std::vector<std::string> others;
        EXPECT_EQ(popfiles(r.tree, "in", &others).size(), c.files) << c.word;
        EXPECT_TRUE(others.empty()) << c.word;
    }
}

TEST(mailget, refusedloginnevershowsthepassword) {
    popscript s;
    s.passreply = "-ERR wrong password";
    scriptsrv srv(popserve(s));
    getrunner r(srv, "SOCKDELAY=5\nDEBUG.PROTO=ALL\n");
    r.f.poppass = "  sec ret  ";  // sent without the spaces around it
    termrun t(r.opts());
    ASSERT_TRUE(t.waittext("   PASS <your password>")) << t.screen();
    EXPECT_TRUE(t.waittext("   +OK Login accepted"));
    EXPECT_TRUE(t.waittext("   -ERR wrong password"));
    t.send("x");
    expectdone(t, 77);
    ASSERT_TRUE(srv.done(5000));
    EXPECT_EQ(srv.received(), "USER joe\r\nPASS sec ret\r\nQUIT\r\n");
    EXPECT_EQ(t.output().find("sec ret"), std::string::npos);
    std::string trace = r.tree.read("WATTCP.DBG");
    EXPECT_NE(trace.find("USER joe"), std::string::npos);
    EXPECT_EQ(trace.find("sec ret"), std::string::npos);
}

TEST(mailget, passwordprompt) {
    popscript s;
    scriptsrv srv(popserve(s));
    {
        getrunner r(srv);
        r.f.askpass = 1;
        r.f.poppass = "abcdefghijklmnopqr";  // the filler stored while the password is asked
        termrun t(r.opts());
        ASSERT_TRUE(t.waitat(16, 20, "Account Password: ____________________")) << t.screen();
        EXPECT_EQ(t.attr(16, 20), 79);
        EXPECT_EQ(t.attr(16, 38), 26);
        EXPECT_EQ(t.attr(15, 18), 79);  // the border
        EXPECT_EQ(srv.connections(), 0);
        t.send("  typed pw ");
        t.settle(200);
        EXPECT_EQ(t.screen().find("typed"), std::string::npos);
        t.send(keys::enter);
        ASSERT_TRUE(t.waittext("NO NEW MAIL!!!")) << t.screen();
        t.send("x");
        expectdone(t);
        ASSERT_TRUE(srv.done(5000));
        EXPECT_EQ(srv.received(), "USER joe\r\nPASS typed pw\r\nSTAT\r\nQUIT\r\n");
        EXPECT_EQ(t.output().find("typed"), std::string::npos);
    }
    {
        getrunner r(srv);
        r.f.askpass = 1;
        termrun t(r.opts());
        ASSERT_TRUE(t.waittext("Account Password: ")) << t.screen();
        t.send(keys::f1);
        EXPECT_TRUE(t.waitat(24, 0, " Please enter the appropriate Password for your account here."))
            << t.screen();
        t.send(keys::esc);  // the help line stays until a key is pressed
        EXPECT_TRUE(t.waitgone("Please enter the appropriate Password")) << t.screen();
        t.send(keys::esc);
        ASSERT_TRUE(t.waitat(15, 17 + 1 + 11, "Password Not Entered")) << t.screen();
        t.send("x");
        EXPECT_EQ(t.waitexit(5000), 75);
    }
    EXPECT_EQ(srv.connections(), 1);  // the escaped run never connected
}

TEST(mailget, settingsrefusedbeforethenetwork) {
    scriptsrv srv(popserve(popscript{}));
    struct cs {
        std::string acct;
        std::string pass;
        const char* warning;
    };
    const cs cases[] = {
        {"joe", "secret", "POPmail account has no @ sign"},
        {"jo\re@" + srv.hostport(), "secret", "A setting in POP.CFG holds a line break"},
        {"joe@" + srv.hostport(), "sec\nDELE 1", "A setting in POP.CFG holds a line break"},
    };
    for (const cs& c : cases) {
        getrunner r(srv);
        r.f.popacct = c.acct;
        r.f.poppass = c.pass;
        termrun t(r.opts());
        int len = static_cast<int>(std::string(c.warning).size());
        ASSERT_TRUE(t.waitat(15, 17 + 1 + (42 - len) / 2, c.warning)) << t.screen();
        t.send("x");
        EXPECT_EQ(t.waitexit(5000), 78);
    }
    EXPECT_EQ(srv.connections(), 0);
}

TEST(mailget, amessagecutoffleavesnofileandstaysontheserver) {
    // The server closes in the middle of message 2, or falls silent and the user breaks off.
    for (bool silent : {false, true}) {
        popscript s;
        s.msgs = wire;
        s.cutmsg = 2;
        s.cutsilent = silent;
        scriptsrv srv(popserve(s));
        getrunner r(srv);
        termrun t(r.opts());
        if (silent) {
            ASSERT_TRUE(t.waittext("Retrieving Message 2 of 3...")) << t.screen();
            t.settle(300);
            t.send(keys::ctrlc);
            EXPECT_EQ(t.waitexit(3000), 0) << t.screen();
            EXPECT_TRUE(t.termrestored());
        } else {
            ASSERT_TRUE(t.waittext("The Remote Host Closed Prematurely")) << t.screen();
            t.send("x");
            EXPECT_EQ(t.waitexit(5000), 75);
        }
        ASSERT_TRUE(srv.done(8000));
        EXPECT_EQ(srv.received(), "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\n");
        std::vector<std::string> others;
        EXPECT_EQ(popfiles(r.tree, "in", &others), std::vector<std::string>{stored[0]});
        EXPECT_TRUE(others.empty()) << others.front();
    }
}

// Pipelined, the user breaks off while the server is silent in the middle of message 3: messages 1
// and 2, written whole and waiting for their group's flush, are removed with the one being written,
// and nothing was deleted.
TEST(mailget, pipelinedbreakleavesnofile) {
    popscript s;
    s.msgs = {"one\r\n", "two\r\n", "three\r\n" + longline + "\r\n", "four\r\n"};
    s.capa = "+OK\r\nPIPELINING\r\n.\r\n";
    s.cutmsg = 3;
    s.cutsilent = true;
    scriptsrv srv(popserve(s));
    getrunner r(srv);
    r.tree.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
    termrun t(r.opts());
    ASSERT_TRUE(t.waittext("Retrieving Message 3 of 4...")) << t.screen();
    t.settle(300);
    std::vector<std::string> others;
    EXPECT_EQ(popfiles(r.tree, "in", &others).size(), 0u);
    EXPECT_EQ(others.size(), 3u) << "two files held and one being written";
    t.send(keys::ctrlc);
    EXPECT_EQ(t.waitexit(3000), 0) << t.screen();
    ASSERT_TRUE(srv.done(8000));
    EXPECT_EQ(srv.received(),
              "CAPA\r\nUSER joe\r\nPASS secret\r\nSTAT\r\nLIST\r\nRETR 1\r\nRETR 2\r\nRETR 3\r\nRETR 4\r\n");
    others.clear();
    EXPECT_TRUE(popfiles(r.tree, "in", &others).empty());
    EXPECT_TRUE(others.empty()) << others.front();
}

TEST(mailget, wherethefilesgo) {
    popscript s;
    s.msgs = {"only\r\n"};
    scriptsrv srv(popserve(s));
    struct cs {
        std::string place;
        std::string dir;
    };  // dir relative to the tree
    const cs cases[] = {{"", ""}, {"in", "in"}, {"in/", "in"}, {"@abs", "in"}, {"@abs/", "in"}};
    for (const cs& c : cases) {
        getrunner r(srv);
        r.f.popplace = c.place.rfind("@abs", 0) == 0 ? r.tree.at("in") + c.place.substr(4) : c.place;
        // What a killed run left is removed at start; other files stay.
        const std::string at = c.dir.empty() ? "" : c.dir + "/";
        r.tree.write(at + ".0123abcd.POP.tmp", "half");
        r.tree.write(at + ".other.tmp", "not ours");
        termrun t(r.opts());
        expectdone(t);
        EXPECT_EQ(popfiles(r.tree, c.dir), std::vector<std::string>{"only\r\n"}) << c.place;
        EXPECT_FALSE(r.tree.exists(at + ".0123abcd.POP.tmp")) << c.place;
        EXPECT_TRUE(r.tree.exists(at + ".other.tmp")) << c.place;
    }
    // A directory that is not there: the run lock cannot be made in it, the directory is named,
    // and the run ends before it connects.
    getrunner r(srv);
    r.f.popplace = "nowhere";
    int before = srv.connections();
    termrun t(r.opts());
    ASSERT_TRUE(t.waittext("Unable to lock nowhere")) << t.screen();
    t.send("x");
    EXPECT_EQ(t.waitexit(5000), 74) << t.screen();
    EXPECT_EQ(srv.connections(), before);
}

// Every status line of a run in its order, each read while the server holds the dialogue at the
// point where it belongs; the one-line Status window shows exactly the newest, its title stays.
TEST(mailget, statuslinesinorder) {
    const std::string steps[] = {"  Opening Connection...",
                                 "  Logging In...",
                                 "  Getting Status...",
                                 "  Requesting Message 1 of 2...",
                                 "  Retrieving Message 1 of 2...",
                                 "  Requesting Message 2 of 2...",
                                 "  Retrieving Message 2 of 2...",
                                 "  Closing Connection..."};
    stepgate gate;
    popscript box;
    box.passreply = "+OK";
    box.statreply = "+OK 2 20";
    box.msgs = {"line\r\n", "line\r\n"};
    int held = 0;  // touched by the server's thread only
    box.before = [&gate, &held](const std::string& cmd) {
        const std::string w = cmdword(cmd);
        if (cmd == "greeting" || w == "USER" || w == "STAT" || w == "RETR" || w == "QUIT") gate.hold(++held);
    };
    box.beforebody = [&gate, &held](const std::string&) { gate.hold(++held); };
    scriptsrv srv(popserve(box));
    getrunner r(srv);
    termrun t(r.opts());
    int step = 0;
    for (const std::string& s : steps) {
        ASSERT_TRUE(t.waitat(10, 19, s)) << s << "\n" << t.screen();
        EXPECT_EQ(t.text(10, 19, 40), s + std::string(40 - s.size(), ' ')) << t.screen();
        EXPECT_EQ(t.text(9, 36, 6), "Status") << t.screen();
        gate.open(++step);
    }
    expectdone(t);
    ASSERT_TRUE(srv.done(5000));
    EXPECT_EQ(srv.received(),
              "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n");
    EXPECT_EQ(popfiles(r.tree, "in"), (std::vector<std::string>{"line\r\n", "line\r\n"}));
}

namespace {

// A server that sends line after line of one message and never its end.
scriptsrv::script endlessbody() {
    return [](srvconn& c) {
        c.send("+OK ready\r\n");
        for (int n = 0; n < 10; ++n) {
            std::optional<std::string> l = c.line(8000);
            if (!l) return;
            if (*l == "STAT") c.send("+OK 1 100\r\n");
            else if (l->rfind("RETR", 0) == 0) break;
            else c.send("+OK\r\n");
        }
        c.send("+OK\r\n");
        c.flood(std::string(80, 'b') + "\r\n", std::size_t{1} << 33, 20000, "QUIT");
        if (c.line(3000)) c.send("+OK bye\r\n");
    };
}

}  // namespace

// Servers that try to end a message early, flood, drip or never stop. Whatever they send, no
// message is stored other than byte for byte, none is deleted unless stored, and every run ends.
TEST(mailget, hostileservers) {
    // A message's own text that holds "." after a lone CR, CR NUL or lone LF, then lines that
    // look like replies: all of it is the message, up to the server's own end mark.
    const std::string crafted[] = {
        "abc\r.\r\n+OK x\r\n+OK\r\nInjected\r\n..\r\n",
        std::string("abc\r\0.\r\n+OK x\r\n", 15),
        "abc\n.\r\n+OK\r\n\n.\r\n",
    };
    const std::string craftedstored[] = {
        "abc\r.\r\n+OK x\r\n+OK\r\nInjected\r\n.\r\n",
        std::string("abc\r\0.\r\n+OK x\r\n", 15),
        "abc\n.\r\n+OK\r\n\n.\r\n",
    };
    const std::string login = "USER joe\r\nPASS secret\r\n";
    struct cs {
        const char* name;
        scriptsrv::script script;
        const char* stack;
        const char* shows;     // what the user sees before pressing a key; null: DONE!!!
        std::string dialogue;  // what the server must see
        std::vector<std::string> stored;
        int code;  // the exit code after the key
    };
    popscript injected;
    injected.msgs = {crafted[0], crafted[1], crafted[2], "last\r\n"};
    popscript statflood;
    statflood.flood = "STAT";
    popscript passflood;
    passflood.flood = "PASS";
    auto greetflood = [](srvconn& c) { c.flood(std::string(4096, 'g'), std::size_t{64} << 20, 10000); };
    auto greetdrip = [](srvconn& c) {
        for (int i = 0; i < 30 && c.fd() >= 0; ++i) {
            c.send("+OK" + std::string(600, 'd'));
            c.silence(400);
        }
    };
    const cs cases[] = {
        {"text that mimics the end of a message", popserve(injected), "SOCKDELAY=5\n", nullptr,
         login + "STAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\nDELE 3\r\nRETR 4\r\nDELE "
                 "4\r\nQUIT\r\n",
         sortedcopy({craftedstored[0], craftedstored[1], craftedstored[2], "last\r\n"}), 0},
        {"a greeting without end", greetflood, "SOCKDELAY=5\n", "+OK POP3 Server Ready", "", {}, 76},
        {"a STAT reply without end",
         popserve(statflood),
         "SOCKDELAY=5\n",
         "+OK <num msgs> <size>",
         login + "STAT\r\nQUIT\r\n",
         {},
         76},
        {"a PASS reply without end",
         popserve(passflood),
         "SOCKDELAY=5\n",
         "PASS <your password>",
         login + "QUIT\r\n",
         {},
         76},
        {"a greeting dripped in pieces", greetdrip, "SOCKDELAY=1\n", "Connection timed out", "", {}, 75},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.name);
        scriptsrv srv(c.script);
        getrunner r(srv, c.stack);
        termrun t(r.opts());
        if (c.shows) {
            ASSERT_TRUE(t.waittext(c.shows, 10000)) << t.screen();
            t.send("x");
            EXPECT_EQ(t.waitexit(10000), c.code) << t.screen();
            EXPECT_TRUE(t.termrestored());
        } else {
            expectdone(t);
        }
        ASSERT_TRUE(srv.done(15000));
        EXPECT_EQ(srv.received(), c.dialogue);
        std::vector<std::string> others;
        EXPECT_EQ(popfiles(r.tree, "in", &others), c.stored);
        EXPECT_TRUE(others.empty());
    }
}

// A reply that floods is refused as too long, and the protocol trace keeps only the first 1 KiB
// of a line, then says how much it left out.
TEST(mailget, traceofalonglineiscut) {
    popscript s;
    s.greeting = "+OK " + std::string(5000, 'g');
    s.passreply = "+OK";
    scriptsrv srv(popserve(s));
    getrunner r(srv, "SOCKDELAY=5\nDEBUG.PROTO=on\n");
    termrun t(r.opts());
    ASSERT_TRUE(t.waittext("NO NEW MAIL!!!")) << t.screen();
    t.send("x");
    expectdone(t);
    std::string trace = r.tree.read("WATTCP.DBG");
    EXPECT_EQ(std::count(trace.begin(), trace.end(), 'g'), 1020)
        << trace.substr(0, 300) << trace.substr(trace.size() > 600 ? trace.size() - 600 : 0);
    EXPECT_NE(trace.find("<+ [... 3980 more bytes]\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("> STAT\n"), std::string::npos) << trace;
}

// A message that never ends, while the user breaks off (Ctrl-C, or a polite kill): the program
// ends within a few seconds with the terminal given back, nothing stored and no DELE.
TEST(mailget, breakwhileamessagefloods) {
    for (int sig : {0, SIGTERM}) {
        scriptsrv srv(endlessbody());
        getrunner r(srv);
        termrun t(r.opts());
        ASSERT_TRUE(t.waittext("Retrieving Message 1 of 1...")) << t.screen();
        t.settle(300);
        if (sig) kill(t.pid(), sig);
        else t.send(keys::ctrlc);
        EXPECT_EQ(t.waitexit(5000), sig ? 75 : 0) << t.screen();
        EXPECT_TRUE(t.termrestored());
        ASSERT_TRUE(srv.done(25000));
        EXPECT_EQ(srv.received(), "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\n");
        std::vector<std::string> others;
        EXPECT_TRUE(popfiles(r.tree, "in", &others).empty());
        EXPECT_TRUE(others.empty());
    }
}

// A message that never ends is stored only while the file system keeps its reserve free: then
// the file is given up as on a full disk, and the message stays on the server. The mail
// directory is a small file system of its own, in a mount namespace of this test's.
TEST(mailget, anendlessmessagestopsatthereserve) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a file system of its own";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    scriptsrv srv(endlessbody());
    getrunner r(srv);
    ASSERT_EQ(mount("tmpfs", r.tree.at("in").c_str(), "tmpfs", 0, "size=64m"), 0);
    termrun t(r.opts());
    ASSERT_TRUE(t.waittext("Unable to write to file", 30000)) << t.screen();
    struct statvfs fs {};
    ASSERT_EQ(statvfs(r.tree.at("in").c_str(), &fs), 0);
    t.send("x");
    expectdone(t, 74);
    ASSERT_TRUE(srv.done(25000));
    EXPECT_EQ(srv.received(), "USER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nQUIT\r\n");
    std::vector<std::string> others;
    EXPECT_TRUE(popfiles(r.tree, "in", &others).empty());
    EXPECT_TRUE(others.empty());
    umount2(r.tree.at("in").c_str(), MNT_DETACH);
}

// ---- servers that break the protocol ----

namespace {

// A server that does not dot-stuff: message 2 holds a line "." and text that looks like a
// reply, sent as they stand, so that the message seems to end at that line. Its size, as the
// server counts it, is that of the whole text; what a client that ends it there stores is less.
const std::string unstuffedhead = "Subject: two\r\n\r\nthe start\r\n";
const std::string unstuffed = unstuffedhead + ".\r\n+OK 100 octets\r\nthe rest\r\n";
const std::vector<std::string> withunstuffed = {"one\r\n", unstuffed, "three\r\n"};
const std::string sizedlist = "+OK\r\n1 5\r\n2 " + std::to_string(unstuffed.size()) + "\r\n3 7\r\n.\r\n";
std::vector<std::string> octets(const std::vector<std::string>& sizes) {
    std::vector<std::string> r;
    for (const std::string& n : sizes) r.push_back("+OK " + n + " octets");
    return r;
}
const std::vector<std::string> truesizes = octets({"5", std::to_string(unstuffed.size()), "7"});

const std::string plainlogin = "USER joe\r\nPASS secret\r\nSTAT\r\n";
const std::string capalogin = "CAPA\r\nUSER joe\r\nPASS secret\r\nSTAT\r\nLIST\r\n";

// What a run that ends in the protocol error window must show and leave: the window's three
// texts, the commands the server saw, the files stored, and whether QUIT went out ("DONE!!!").
struct brokenrun {
    const char* what;
    popscript s;
    const char* opt;  // MAILOPT.CFG, or null for none
    const char* sent;
    std::string got;
    const char* expected;
    std::string dialogue;
    std::vector<std::string> stored;
    bool quit;
};

void runbroken(const brokenrun& c) {
    SCOPED_TRACE(c.what);
    scriptsrv srv(popserve(c.s));
    getrunner r(srv);
    if (c.opt) r.tree.write("MAILOPT.CFG", c.opt, 0600);
    termrun t(r.opts());
    ASSERT_TRUE(t.waitat(9, 7, std::string("   ") + c.sent)) << t.screen();
    EXPECT_TRUE(t.waitat(12, 7, std::string("   ") + c.expected)) << t.screen();
    EXPECT_TRUE(t.waitat(15, 7, "   " + c.got)) << t.screen();
    t.send("x");
    if (c.quit) {
        expectdone(t, 76);
    } else {
        EXPECT_EQ(t.waitexit(8000), 76) << t.screen();
        EXPECT_TRUE(t.termrestored());
        EXPECT_EQ(t.output().find("DONE!!!"), std::string::npos);
    }
    ASSERT_TRUE(srv.done(8000));
    EXPECT_EQ(srv.received(), c.dialogue);
    std::vector<std::string> others;
    EXPECT_EQ(popfiles(r.tree, "in", &others), c.stored);
    EXPECT_TRUE(others.empty()) << others.front();
}

popscript sized(std::vector<std::string> msgs, std::vector<std::string> retr, std::string capa = "",
                std::string list = "") {
    popscript s;
    s.msgs = std::move(msgs);
    s.retrreplies = std::move(retr);
    s.capa = std::move(capa);
    s.list = std::move(list);
    return s;
}

}  // namespace

// A server that does not dot-stuff, in both dialogues. Message 2 seems to end at its line "."
// and its text "+OK ..." would pass for the reply to what comes next: it is not stored, neither
// it nor any later message gets DELE, and the run ends in the protocol error window for its
// RETR with 76. Where its size is known (the RETR reply states it, or after CAPA the LIST
// listing gives it) the short message tells; QUIT follows, which removes only message 1, received
// whole. Without a size, the line behind its "." that no command asked for tells: nothing more
// goes out, not even QUIT. Pipelined, the message before it, read in the window, gets its DELE
// before QUIT when it came with its size; without one it is kept without DELE (it stays on the
// server).
TEST(mailget, aserverthatdoesnotdotstuff) {
    const std::string capa = "+OK\r\nUSER\r\n.\r\n";
    const std::string piped = "+OK\r\nUSER\r\nPIPELINING\r\n.\r\n";
    const char* capaon = "POP3.CAPA = on\n";
    const std::string retr3 = "RETR 1\r\nRETR 2\r\nRETR 3\r\n";
    const brokenrun cases[] = {
        {"one at a time, no size: the line behind its end",
         sized(withunstuffed, {}),
         nullptr,
         "RETR 2",
         "+OK 100 octets",
         "+OK <msg size>",
         plainlogin + "RETR 1\r\nDELE 1\r\nRETR 2\r\n",
         {"one\r\n"},
         false},
        {"one at a time, the RETR reply states the size",
         sized(withunstuffed, truesizes),
         nullptr,
         "RETR 2",
         truesizes[1],
         "+OK <msg size>",
         plainlogin + "RETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n",
         {"one\r\n"},
         true},
        {"one at a time after CAPA, LIST gives the size",
         sized(withunstuffed, {}, capa, sizedlist),
         capaon,
         "RETR 2",
         "+OK",
         "+OK <msg size>",
         capalogin + "RETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n",
         {"one\r\n"},
         true},
        {"pipelined, the RETR replies state sizes",
         sized(withunstuffed, truesizes, piped),
         capaon,
         "RETR 2",
         truesizes[1],
         "+OK <msg size>",
         capalogin + retr3 + "DELE 1\r\nQUIT\r\n",
         {"one\r\n"},
         true},
        {"pipelined, LIST gives the sizes",
         sized(withunstuffed, {}, piped, sizedlist),
         capaon,
         "RETR 2",
         "+OK",
         "+OK <msg size>",
         capalogin + retr3 + "DELE 1\r\nQUIT\r\n",
         {"one\r\n"},
         true},
        {"pipelined, only the short message's size stated",
         sized(withunstuffed, {"+OK", truesizes[1]}, piped),
         capaon,
         "RETR 2",
         truesizes[1],
         "+OK <msg size>",
         capalogin + retr3 + "QUIT\r\n",
         {"one\r\n"},
         true},
    };
    for (const brokenrun& c : cases) runbroken(c);
}

// Sizes that are wrong. A message longer than its size is taken; one shorter ends the run as from
// a server that does not dot-stuff, unless POP3.SIZECHECK = off, with which the run goes as if no
// size were stated (and LIST is not asked for).
TEST(mailget, wrongsizes) {
    const std::vector<std::string> msgs = {"one\r\n", "two\r\n"};
    const std::string fetched = "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n";
    const std::string biglist = "+OK\r\n1 500\r\n2 500\r\n.\r\n";
    const std::string capa = "+OK\r\nUSER\r\n.\r\n";
    {
        brokenrun toobig{"a size too big, checked",
                         sized(msgs, octets({"5", "500"})),
                         nullptr,
                         "RETR 2",
                         "+OK 500 octets",
                         "+OK <msg size>",
                         plainlogin + "RETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n",
                         {"one\r\n"},
                         true};
        runbroken(toobig);
    }
    struct cs {
        const char* what;
        popscript s;
        const char* opt;
        std::string dialogue;
    };
    const cs cases[] = {
        {"sizes too small", sized(msgs, octets({"1", "0"})), nullptr, plainlogin + fetched},
        {"a number that is no size", sized(msgs, {"+OK 500octets", "+OK  500"}), nullptr,
         plainlogin + fetched},
        {"sizes too big, POP3.SIZECHECK = off", sized(msgs, octets({"500", "500"})), "POP3.SIZECHECK = off\n",
         plainlogin + fetched},
        {"LIST too big, POP3.SIZECHECK = off", sized(msgs, {}, capa, biglist),
         "POP3.CAPA = on\nPOP3.SIZECHECK = off\n", "CAPA\r\n" + plainlogin + fetched},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        scriptsrv srv(popserve(c.s));
        getrunner r(srv);
        if (c.opt) r.tree.write("MAILOPT.CFG", c.opt, 0600);
        termrun t(r.opts());
        expectdone(t);
        ASSERT_TRUE(srv.done(5000));
        EXPECT_EQ(srv.received(), c.dialogue);
        EXPECT_EQ(popfiles(r.tree, "in"), msgs);
    }
}

// Bytes that no command asked for. One command at a time: behind the greeting, behind a DELE's
// reply before the next RETR and before QUIT; pipelined, once every command sent is answered:
// behind the LIST listing that ends the login's write, behind the last message of the window
// before its group's DELE commands. The protocol error window names the step whose reply they
// followed and shows what came; nothing more goes out (no QUIT), what was stored and named stays,
// and the pipelined group not yet named is given up (its messages stay on the server). The rest of a line end that a reply still owes (an LF or a NUL after its CR, also
// when the LF comes later) is no such byte.
TEST(mailget, bytesnocommandaskedfor) {
    auto stray = [](const std::string& after, const std::string& bytes, bool piped = false) {
        popscript s;
        s.msgs = {"one\r\n", "two\r\n"};
        s.straycmd = after;
        s.stray = bytes;
        if (piped) {
            s.capa = "+OK\r\nPIPELINING\r\n.\r\n";
            s.list = "+OK\r\n1 5\r\n2 5\r\n.\r\n";
        }
        return s;
    };
    const char* capaon = "POP3.CAPA = on\n";
    const brokenrun cases[] = {
        {"behind the greeting",
         stray("greeting", "+OK again\r\n"),
         nullptr,
         "Tried to Open Connection",
         "+OK again",
         "+OK POP3 Server Ready",
         "",
         {},
         false},
        {"behind a DELE's reply",
         stray("DELE 1", "+OK\r\n"),
         nullptr,
         "DELE 1",
         "+OK",
         "+OK Message Deleted",
         plainlogin + "RETR 1\r\nDELE 1\r\n",
         {"one\r\n"},
         false},
        {"part of a line before QUIT",
         stray("DELE 2", "-ER"),
         nullptr,
         "DELE 2",
         "-ER",
         "+OK Message Deleted",
         plainlogin + "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\n",
         {"one\r\n", "two\r\n"},
         false},
        {"pipelined, behind the LIST listing",
         stray("LIST", "+OK\r\n", true),
         capaon,
         "LIST",
         "+OK",
         "+OK Scan listing follows",
         capalogin,
         {},
         false},
        {"pipelined, behind the last message of the window",
         stray("RETR 2", "+OK\r\n", true),
         capaon,
         "RETR 2",
         "+OK",
         "+OK <msg size>",
         capalogin + "RETR 1\r\nRETR 2\r\n",
         {},
         false},
    };
    for (const brokenrun& c : cases) runbroken(c);

    struct cs {
        const char* what;
        std::string eol;
        int lfpause;
    };
    const cs owed[] = {
        {"CR NUL", std::string("\r\0", 2), 0},
        {"CR NUL LF", std::string("\r\0\n", 3), 0},
        {"an LF that comes later", "\r", 300},
    };
    for (const cs& c : owed) {
        SCOPED_TRACE(c.what);
        popscript s;
        s.msgs = {"one\r\n", "two\r\n"};
        s.eol = c.eol;
        s.lfpause = c.lfpause;
        scriptsrv srv(popserve(s));
        getrunner r(srv);
        termrun t(r.opts());
        expectdone(t);
        ASSERT_TRUE(srv.done(5000));
        EXPECT_EQ(srv.received(), plainlogin + "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n");
        EXPECT_EQ(popfiles(r.tree, "in"), s.msgs);
    }
}

// ---- the fetch journal ----

namespace {

const std::string capauidl = "+OK\r\nUIDL\r\n.\r\n";
const std::string goodlist = "+OK\r\n1 id-a\r\n2 id-b\r\n3 id-c\r\n.\r\n";
const std::vector<std::string> three = {"one\r\n", "two\r\n", "three\r\n"};
const std::string uidlogin = "CAPA\r\nUSER joe\r\nPASS secret\r\nSTAT\r\nLIST\r\nUIDL\r\n";
const std::string fetchall = "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\nDELE 3\r\nQUIT\r\n";
constexpr const char* other = "ann@elsewhere.test";  // another account with the same popplace

popscript journaled(const std::string& uidl = goodlist) {
    popscript s;
    s.msgs = three;
    s.capa = capauidl;
    s.uidl = uidl;
    return s;
}

// A server whose first connection runs one script and every later one another, on one port, so
// that the account stays the same from run to run.
struct tworuns {
    std::atomic<int> n{0};
    scriptsrv::script first, later;
    scriptsrv srv{[this](srvconn& c) { (n++ == 0 ? first : later)(c); }};
    tworuns(const popscript& a, const popscript& b) : first(popserve(a)), later(popserve(b)) {}
};

// The journal's entries of account acct.
int entries(const tmptree& t, const std::string& acct) {
    std::string j = t.read("in/.mailget.jnl");
    int n = 0;
    for (std::size_t at = 0; at < j.size();) {
        std::size_t nl = j.find('\n', at);
        std::string l = j.substr(at, nl - at);
        n += l.rfind("E ", 0) == 0 && l.find(" " + acct + " ") != std::string::npos;
        at = nl == std::string::npos ? j.size() : nl + 1;
    }
    return n;
}

// Another account's entry, stored and checkpointed as its own run would leave it.
void seedother(const tmptree& t) {
    journal j;
    ASSERT_EQ(jnlopen(j, t.at("in").c_str(), other), jnlload::fresh);
    ASSERT_EQ(jnladd(j, "id-a", "0000beef.POP", 5, 0), jnlput::ok);
    ASSERT_EQ(jnlmark(j), jnlput::ok);
}

jnlfind knownfor(const tmptree& t, const std::string& who, std::string_view id) {
    journal j;
    (void)jnlopen(j, t.at("in").c_str(), who);
    return jnlknown(j, id);
}

void removepopfiles(const tmptree& t) {
    for (const std::string& n : t.mailfiles("in"))
        if (n.size() == 12 && n.substr(8) == ".POP") std::remove(t.at("in/" + n).c_str());
}

// The first run of tworuns: cut off in the middle of message 3 (the user's key after the alert),
// or the whole mailbox with QUIT refused.
void firstrun(getrunner& r, bool cut) {
    termrun t(r.opts());
    if (cut) {
        ASSERT_TRUE(t.waittext("The Remote Host Closed Prematurely")) << t.screen();
        t.send("x");
        EXPECT_EQ(t.waitexit(5000), 75);
    } else {
        expectdone(t);
    }
}

}  // namespace

// With UIDL offered, every stored message is journaled right after its rename, and a run that the
// server never saw end brings back nothing it stored twice: the next run receives every message
// again, and those it finds stored ("Message i of n already stored...") it deletes without storing
// them. An entry the run's checkpoint confirmed counts when its file is gone (the mail client took
// it); one after the last checkpoint only while its file is there. After QUIT the account's
// entries are gone, another account's stay.
TEST(mailget, journalacrossruns) {
    struct cs {
        const char* what;
        bool cut;        // the first run is cut off in the middle of message 3, else QUIT is refused
        bool takenaway;  // the .POP files are taken away before the second run
        int journaled;   // the account's entries after the first run
        int already;     // the messages the second run finds stored
        std::vector<std::string> files;
    };
    const cs cases[] = {
        {"cut off, files there", true, false, 2, 2, three},
        {"QUIT refused, files taken away", false, true, 3, 3, {}},
        {"cut off, files taken away", true, true, 2, 0, three},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        popscript s = journaled();
        if (c.cut) s.cutmsg = 3;
        else s.quitreply = "-ERR not now";
        tworuns two(s, journaled());
        getrunner r(two.srv);
        r.tree.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
        seedother(r.tree);
        firstrun(r, c.cut);
        ASSERT_TRUE(two.srv.done(8000));
        const std::string before = two.srv.received();
        EXPECT_EQ(before,
                  uidlogin + (c.cut ? "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\n" : fetchall));
        EXPECT_EQ(entries(r.tree, r.f.popacct), c.journaled);
        EXPECT_EQ(entries(r.tree, other), 1);
        if (c.takenaway) removepopfiles(r.tree);

        termrun t(r.opts());
        expectdone(t);
        ASSERT_TRUE(two.srv.done(5000));
        EXPECT_EQ(two.srv.received().substr(before.size()), uidlogin + fetchall);
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(t.output().find("Message " + std::to_string(i) + " of 3 already stored...") !=
                          std::string::npos,
                      i <= c.already)
                << i;
        std::vector<std::string> others;
        EXPECT_EQ(popfiles(r.tree, "in", &others), sortedcopy(c.files));
        EXPECT_EQ(others, std::vector<std::string>{".mailget.jnl"});
        EXPECT_EQ(entries(r.tree, r.f.popacct), 0);
        EXPECT_EQ(knownfor(r.tree, other, "id-a"), jnlfind::stored);
    }
}

// A server that reuses unique ids (the message's number, or ids of deleted messages): a run cut off
// before QUIT leaves entries under ids that the next run's server gives to other messages, of the
// same sizes. Each is received and stored as a new message, and every DELE follows its message;
// the same messages again (a genuine second run) are received, not stored twice, and deleted. In
// both dialogues, and with a server that refuses CAPA but answers UIDL; one that refuses both
// keeps no journal and stores everything again.
TEST(mailget, reusedidsneverdeleteamessageunseen) {
    const std::vector<std::string> first = {"From: a1\r\n\r\none\r\n", "From: a2\r\n\r\ntwo\r\n",
                                            "From: a3\r\n\r\nsix\r\n", "From: a4\r\n\r\nten\r\n",
                                            "From: a5\r\n\r\nend\r\n"};
    std::vector<std::string> others = first;  // the same sizes, other bytes
    for (std::string& m : others) m[6] = 'b';
    const std::string ids = "+OK\r\n1 1\r\n2 2\r\n3 3\r\n4 4\r\n5 5\r\n.\r\n";
    const std::string login = "USER joe\r\nPASS secret\r\nSTAT\r\n";
    std::string oneatatime, piped = "";
    for (int i = 1; i <= 5; ++i)
        oneatatime += "RETR " + std::to_string(i) + "\r\nDELE " + std::to_string(i) + "\r\n";
    for (int i = 1; i <= 5; ++i) piped += "RETR " + std::to_string(i) + "\r\n";
    for (int i = 1; i <= 5; ++i) piped += "DELE " + std::to_string(i) + "\r\n";
    struct cs {
        const char* what;
        std::string capa;
        std::string uidl;
        bool same;          // the second run's server has the same messages
        std::string again;  // the second run's commands after STAT
        int entries;        // the journal's entries after the first run
    };
    const cs cases[] = {
        {"one at a time, other messages", capauidl, ids, false, "UIDL\r\n" + oneatatime, 4},
        {"one at a time, the same messages", capauidl, ids, true, "UIDL\r\n" + oneatatime, 4},
        {"pipelined, other messages", "+OK\r\nPIPELINING\r\nUIDL\r\n.\r\n", ids, false, "UIDL\r\n" + piped,
         4},
        {"pipelined, the same messages", "+OK\r\nPIPELINING\r\nUIDL\r\n.\r\n", ids, true, "UIDL\r\n" + piped,
         4},
        {"CAPA refused, UIDL answered, other messages", "", ids, false, "UIDL\r\n" + oneatatime, 4},
        {"CAPA refused, UIDL answered, the same messages", "", ids, true, "UIDL\r\n" + oneatatime, 4},
        {"CAPA and UIDL refused", "", "", true, "UIDL\r\n" + oneatatime, 0},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        popscript a;
        a.msgs = first;
        a.capa = c.capa;
        a.uidl = c.uidl;
        a.cutmsg = 5;
        popscript b = a;
        b.cutmsg = 0;
        if (!c.same) b.msgs = others;
        tworuns two(a, b);
        getrunner r(two.srv);
        r.tree.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
        firstrun(r, true);
        ASSERT_TRUE(two.srv.done(8000));
        const std::string before = two.srv.received();
        ASSERT_EQ(entries(r.tree, r.f.popacct), c.entries);

        pipeout out = r.verbose(20000);
        EXPECT_EQ(out.code, 0) << out.err;
        ASSERT_TRUE(two.srv.done(5000));
        // An answered CAPA asks for the sizes (LIST) before the ids.
        const std::string sizes = std::string(c.capa).empty() ? "" : "LIST\r\n";
        EXPECT_EQ(two.srv.received().substr(before.size()),
                  "CAPA\r\n" + login + sizes + c.again + "QUIT\r\n");
        // Four files of the first run, and each message of the second unless it was one of them.
        std::vector<std::string> want(first.begin(), first.begin() + 4);
        const bool known = c.same && c.entries > 0;
        for (std::size_t i = 0; i < 5; ++i)
            if (!known || i == 4) want.push_back(b.msgs[i]);
        std::vector<std::string> rest;
        EXPECT_EQ(popfiles(r.tree, "in", &rest), sortedcopy(want));
        EXPECT_TRUE(rest.empty()) << rest.front();
        std::string shown;
        for (int i = 1; i <= 5; ++i) {
            std::string n = std::to_string(i) + " of 5...\n";
            shown += "Requesting Message " + n + "Retrieving Message " + n;
            if (known && i < 5) shown += "Message " + n.substr(0, n.size() - 4) + " already stored...\n";
        }
        EXPECT_NE(out.out.find(shown + "Closing Connection..."), std::string::npos) << out.out;
    }
}

// A UIDL listing that cannot be trusted to name each message once leaves the journal out of the
// run: after a first run that journaled messages 1 and 2 and was cut off, the second run fetches
// all three again, as without a journal, and the dialogue goes on. A listing that never ends is
// refused as too long a reply.
TEST(mailget, uidllistingsthatturnthejournaloff) {
    struct cs {
        const char* what;
        std::string uidl;
    };
    const cs cases[] = {
        {"a repeated id", "+OK\r\n1 id-a\r\n2 id-b\r\n3 id-a\r\n.\r\n"},
        {"a space in an id", "+OK\r\n1 id-a\r\n2 id b\r\n3 id-c\r\n.\r\n"},
        {"a NUL in an id", "+OK\r\n1 id-a" + std::string(1, '\0') + "x\r\n2 id-b\r\n3 id-c\r\n.\r\n"},
        {"an id of 71 characters", "+OK\r\n1 id-a\r\n2 " + std::string(71, 'i') + "\r\n3 id-c\r\n.\r\n"},
        {"more lines than messages", "+OK\r\n1 id-a\r\n2 id-b\r\n3 id-c\r\n4 id-d\r\n.\r\n"},
        {"a message without an id", "+OK\r\n1 id-a\r\n2 id-b\r\n.\r\n"},
        {"refused", ""},
        {"a listing that never ends", ""},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        const bool flood = std::string(c.what) == "a listing that never ends";
        popscript first = journaled();
        first.cutmsg = 3;
        popscript again = journaled(c.uidl);
        if (flood) again.flood = "UIDL";
        tworuns two(first, again);
        getrunner r(two.srv);
        r.tree.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
        firstrun(r, true);
        ASSERT_TRUE(two.srv.done(8000));
        const std::string before = two.srv.received();
        ASSERT_EQ(entries(r.tree, r.f.popacct), 2);

        termrun t(r.opts());
        if (flood) {
            ASSERT_TRUE(t.waittext("+OK Unique-ID listing follows", 8000)) << t.screen();
            EXPECT_TRUE(t.waittext("   UIDL")) << t.screen();
            t.send("\r");
            expectdone(t, 76);
        } else {
            expectdone(t);
        }
        ASSERT_TRUE(two.srv.done(8000));
        EXPECT_EQ(two.srv.received().substr(before.size()), uidlogin + (flood ? "QUIT\r\n" : fetchall));
        EXPECT_EQ(popfiles(r.tree, "in").size(), flood ? 2u : 5u);
        // Forgotten after QUIT; a run refused before it deleted anything keeps them.
        EXPECT_EQ(entries(r.tree, r.f.popacct), flood ? 2 : 0);
    }
}

// A damaged journal is set aside under a name of its own and the run goes on, fetching everything;
// the user sees nothing of it, the protocol trace says so.
TEST(mailget, damagedjournalsetaside) {
    scriptsrv srv(popserve(journaled()));
    getrunner r(srv, "SOCKDELAY=5\nDEBUG.PROTO=on\n");
    r.tree.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
    r.tree.write("in/.mailget.jnl", "not a journal line\n", 0600);
    termrun t(r.opts());
    expectdone(t);
    ASSERT_TRUE(srv.done(5000));
    EXPECT_EQ(srv.received(), uidlogin + fetchall);
    std::vector<std::string> others;
    EXPECT_EQ(popfiles(r.tree, "in", &others), sortedcopy(three));
    EXPECT_EQ(others, std::vector<std::string>{".mailget.jnl.bad"});
    EXPECT_EQ(r.tree.read("in/.mailget.jnl.bad"), "not a journal line\n");
    EXPECT_NE(
        r.tree.read("WATTCP.DBG").find("* Journal: damaged or unreadable, set aside as .mailget.jnl.bad"),
        std::string::npos)
        << r.tree.read("WATTCP.DBG");
    EXPECT_EQ(t.output().find("ournal"), std::string::npos);
}

// POP3.KEEP needs UIDL: a server whose CAPA listing has none, or that refuses UIDL, ends the run
// with its warning before any RETR (or TOP), 76, and nothing is stored.
TEST(mailget, keepwithoutuidlisrefused) {
    struct cs {
        const char* what;
        std::string capa;
    };
    const cs cases[] = {
        {"CAPA without UIDL", "+OK\r\nUSER\r\n.\r\n"},
        {"UIDL refused", "+OK\r\nUSER\r\nUIDL\r\n.\r\n"},
        {"CAPA and UIDL refused", ""},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        popscript s;
        s.msgs = wire;
        s.capa = c.capa;
        s.list = "+OK\r\n1 40\r\n2 20\r\n3 20\r\n.\r\n";
        scriptsrv srv(popserve(s));
        getrunner r(srv);
        r.tree.write("MAILOPT.CFG", "POP3.KEEP = on\n", 0600);
        pipeout p = r.verbose(20000);
        EXPECT_EQ(p.code, 76) << p.err;
        EXPECT_NE(p.err.find("The server offers no UIDL, which POP3.KEEP needs"), std::string::npos) << p.err;
        ASSERT_TRUE(srv.done(5000));
        const std::string got = srv.received();
        EXPECT_EQ(got.find("RETR"), std::string::npos) << got;
        EXPECT_EQ(got.find("TOP"), std::string::npos) << got;
        EXPECT_NE(got.find("QUIT\r\n"), std::string::npos) << got;
        EXPECT_TRUE(popfiles(r.tree, "in").empty());
    }
}

// POP3.KEEP one command at a time, message 1 in the store with its id and size: TOP 1 0 asks for
// its header block; as stored, it is not fetched; another header block (an id given again) is
// fetched as new; a refused TOP ends the run before any RETR, 76. No DELE goes in any case.
TEST(mailget, keepasksforthestoredheaderblocks) {
    struct cs {
        const char* what;
        std::string top;  // the reply to TOP 1 0 ("": refused)
        std::string after;
        int code;
        std::size_t files;
    };
    const cs cases[] = {
        {"as stored", "+OK\r\nSubject: one\r\n\r\n.\r\n", "RETR 2\r\nRETR 3\r\nQUIT\r\n", 0, 2},
        {"another header block", "+OK\r\nSubject: eins\r\n\r\n.\r\n",
         "RETR 1\r\nRETR 2\r\nRETR 3\r\nQUIT\r\n", 0, 3},
        {"refused", "", "QUIT\r\n", 76, 0},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        popscript s;
        s.msgs = wire;
        s.capa = "+OK\r\nUIDL\r\n.\r\n";
        s.list = "+OK\r\n1 38\r\n2 6021\r\n3 0\r\n.\r\n";
        s.uidl = "+OK\r\n1 id-one\r\n2 id-two\r\n3 id-three\r\n.\r\n";
        if (!c.top.empty()) s.rows.push_back({"TOP 1 0", c.top, true});
        scriptsrv srv(popserve(s));
        getrunner r(srv);
        r.tree.write("MAILOPT.CFG", "POP3.KEEP = on\n", 0600);
        keepstore k;
        ASSERT_EQ(keepopen(k, r.f.popplace.c_str(), r.f.popacct), keepload::fresh);
        ASSERT_TRUE(keepsave(
            k, {{"id-one", 38, crc32c(crc32cstart, std::string("Subject: one\r\n\r\n")), 1, false}}));
        pipeout p = r.verbose(20000);
        EXPECT_EQ(p.code, c.code) << p.err;
        ASSERT_TRUE(srv.done(5000));
        EXPECT_EQ(srv.received(),
                  "CAPA\r\nUSER joe\r\nPASS secret\r\nSTAT\r\nLIST\r\nUIDL\r\nTOP 1 0\r\n" + c.after);
        EXPECT_EQ(popfiles(r.tree, "in").size(), c.files);
    }
}

// POP3.MAXSIZE in the window face: the message too large is not asked for, the others are fetched
// and deleted, and once the run is done a warning names it (number and size) and waits for a key;
// the run's code stays 0.
TEST(mailget, maxsizewarnsattheend) {
    popscript s;
    s.msgs = wire;
    s.capa = "+OK\r\nUIDL\r\n.\r\n";
    s.list = "+OK\r\n1 38\r\n2 6021\r\n3 0\r\n.\r\n";
    s.uidl = "+OK\r\n1 id-one\r\n2 id-two\r\n3 id-three\r\n.\r\n";
    scriptsrv srv(popserve(s));
    getrunner r(srv);
    r.tree.write("MAILOPT.CFG", "POP3.MAXSIZE = 1K\n", 0600);
    termrun t(r.opts());
    ASSERT_TRUE(t.waittext("Too large, left on server: 2 (6021 octets)", 10000)) << t.screen();
    t.send("x");
    EXPECT_EQ(t.waitexit(5000), 0) << t.screen();
    ASSERT_TRUE(srv.done(5000));
    EXPECT_EQ(srv.received(),
              "CAPA\r\nUSER joe\r\nPASS secret\r\nSTAT\r\nLIST\r\nUIDL\r\nRETR 1\r\nDELE 1\r\nRETR 3\r\nDELE "
              "3\r\nQUIT\r\n");
    EXPECT_EQ(popfiles(r.tree, "in").size(), 2u);
}
