// SPDX-License-Identifier: MIT
// mailput's extended dialogue (EHLO in the clear with SMTP.EHLO = on) against a scripted ESMTP
// server on loopback: which commands go out in one write with PIPELINING and with CHUNKING, how
// refusals inside a group are read and what happens to each file, and how few round trips a
// streamed queue costs through the delaying proxy.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "delayproxy.h"
#include "netcfg.h"
#include "ptyterm.h"
#include "scriptsrv.h"
#include "smtpsrv.h"
#include "tmptree.h"

namespace {

constexpr int runms = 15000;  // the longest a run may take in these tests
constexpr const char* sender = "me@example.org";

const std::string pipeehlo = "250-test.local\r\n250-PIPELINING\r\n250 8BITMIME";
const std::string chunkehlo = "250-test.local\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 8BITMIME";

// A test directory with POP.CFG, WATTCP.CFG, MAILOPT.CFG (EHLO in the clear, and what else is
// given) and the queue q holding count files; files[i] is the name delivered i-th, its recipient
// r<i>@x.org and its one text line "text <i>".
struct pipedir {
    tmptree t;
    std::vector<std::string> files;
    pipedir(const std::string& host, const std::string& opts, int count = 2) {
        cfgfields f;
        f.smtphost = host;
        f.smtphello = "client.example";
        f.smtpfiles = t.at("q");
        f.smtpret = sender;
        writepopcfg(t, f);
        t.write("WATTCP.CFG", "SOCKDELAY=5\n");
        t.write("MAILOPT.CFG", "SMTP.EHLO = on\n" + opts, 0600);
        t.mkdir("q");
        for (int i = 0; i < count; ++i) t.write("q/f" + std::to_string(i) + ".SMT", "");
        DIR* d = opendir(t.at("q").c_str());
        while (const dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') files.push_back(e->d_name);
        if (d) closedir(d);
        for (std::size_t i = 0; i < files.size(); ++i) t.write("q/" + files[i], filebytes(i));
    }
    static std::string rcpt(std::size_t i) { return "r" + std::to_string(i) + "@x.org"; }
    static std::string text(std::size_t i) { return "text " + std::to_string(i); }
    static std::string filebytes(std::size_t i) { return rcpt(i) + "\nunused\n" + text(i) + "\n"; }
    termopts opts() const {
        termopts o;
        o.prog = "mailput";
        o.env = {"POP.CFG=" + t.path(), "WATTCP.CFG=" + t.path()};
        o.cwd = t.path();
        return o;
    }
};

std::string envelope(std::size_t i) {
    return "MAIL FROM:<" + std::string(sender) + ">\r\nRCPT TO:<" + pipedir::rcpt(i) + ">\r\n";
}
std::string textof(std::size_t i) { return pipedir::text(i) + "\r\n"; }
std::string chunkof(std::size_t i) {
    return "BDAT " + std::to_string(textof(i).size()) + " LAST\r\n" + textof(i);
}
// The whole queue of two files with BDAT: one write, no reply awaited.
std::string stream() { return envelope(0) + chunkof(0) + "RSET\r\n" + envelope(1) + chunkof(1); }

const std::string ehlo = "EHLO client.example\r\n";
const std::string quit = "QUIT\r\n";

// Every case over two files (0 and 1, in the order of delivery): the server's replies, the
// windows dismissed in their order ("a|b": one window showing both), the client's writes as the server read them, and what stays in
// the queue ("0" the first file under its name, "0.POP" returned).
TEST(pipeline, groupsandrefusals) {
    struct cs {
        const char* name;
        bool chunking;
        std::string opts;  // MAILOPT.CFG beyond SMTP.EHLO = on
        std::map<std::pair<std::string, int>, std::string> replies;
        std::vector<std::string> windows;
        std::vector<std::string> writes;
        std::vector<std::string> queue;
        bool done;  // "DONE!!!" after QUIT; else the run ended without it
        int code;
        bool batch = false;  // the server's replies held until the client pauses
    };
    const std::string data = "DATA\r\n";
    const std::string dot = ".\r\n";
    const cs cases[] = {
        {"PIPELINING: each group in one write, the text after 354, its \".\" with the next group",
         false,
         "",
         {},
         {},
         {ehlo, envelope(0) + data, textof(0) + dot + envelope(1) + data, textof(1) + dot, quit},
         {},
         true,
         0},
        {"PIPELINING: a recipient refused for good, DATA refused for want of one, RSET, the next file",
         false,
         "",
         {{{"RCPT", 1}, "550 5.1.1 no such user"}, {{"DATA", 1}, "554 5.5.1 Error: no valid recipients"}},
         {"550 5.1.1 no such user", "Returning Mail to You"},
         {ehlo, envelope(0) + data, "RSET\r\n", envelope(1) + data, textof(1) + dot, quit},
         {"0.POP"},
         true,
         65},
        {"PIPELINING: a recipient refused for now, DATA still answered 354: \".\" alone, RSET",
         false,
         "",
         {{{"RCPT", 1}, "450 4.7.1 try again later"}, {{".", 1}, "554 5.5.1 Error: no valid recipients"}},
         {"450 4.7.1 try again later"},
         {ehlo, envelope(0) + data, dot, "RSET\r\n", envelope(1) + data, textof(1) + dot, quit},
         {"0"},
         true,
         75},
        {"PIPELINING: \".\" refused while the next file's DATA got 354: reset, no \".\", no QUIT",
         false,
         "",
         {{{".", 1}, "554 5.7.1 message rejected"}},
         {"554 5.7.1 message rejected"},
         {ehlo, envelope(0) + data, textof(0) + dot + envelope(1) + data},
         {"0", "1"},
         false,
         76},
        {"PIPELINING: the next file's sender refused and its DATA too: the first delivered, QUIT",
         false,
         "",
         {{{"MAIL", 2}, "553 5.1.8 sender rejected"}, {{"DATA", 2}, "503 5.5.1 Error: need MAIL command"}},
         {"553 5.1.8 sender rejected"},
         {ehlo, envelope(0) + data, textof(0) + dot + envelope(1) + data, quit},
         {"1"},
         true,
         76},
        {"PIPELINING = off: EHLO, then one command at a time",
         false,
         "SMTP.PIPELINING = off\n",
         {},
         {},
         {ehlo, "MAIL FROM:<me@example.org>\r\n", "RCPT TO:<r0@x.org>\r\n", data, textof(0) + dot,
          "MAIL FROM:<me@example.org>\r\n", "RCPT TO:<r1@x.org>\r\n", data, textof(1) + dot, quit},
         {},
         true,
         0},
        {"CHUNKING: RSET between the files, each message one BDAT LAST",
         true,
         "",
         {},
         {},
         {ehlo, stream(), quit},
         {},
         true,
         0,
         true},
        {"CHUNKING: the first recipient refused for good, its BDAT's refusal not judged, the next file "
         "delivered",
         true,
         "",
         {{{"RCPT", 1}, "550 5.1.1 no such user"}, {{"BDAT", 1}, "554 5.5.1 Error: no valid recipients"}},
         {"550 5.1.1 no such user", "Returning Mail to You"},
         {ehlo, stream(), quit},
         {"0.POP"},
         true,
         65,
         true},
        {"CHUNKING: the last recipient refused for now, before its message went: RSET after it",
         true,
         "",
         {{{"RCPT", 2}, "450 4.7.1 try again later"}, {{"BDAT", 2}, "554 5.5.1 Error: no valid recipients"}},
         {"450 4.7.1 try again later"},
         {ehlo, envelope(0) + chunkof(0) + "RSET\r\n" + envelope(1), "RSET\r\n", quit},
         {"1"},
         true,
         75,
         true},
        {"CHUNKING: BDAT LAST refused: that file kept, and the next one, whose end waited for that reply",
         true,
         "",
         {{{"BDAT", 1}, "554 5.7.1 message rejected"}},
         {"BDAT 8 LAST|554 5.7.1 message rejected"},
         {ehlo, envelope(0) + chunkof(0) + "RSET\r\n" + envelope(1), quit},
         {"0", "1"},
         true,
         76,
         true},
        // A reply too many, and a file is never deleted on a reply that may be another's.
        {"PIPELINING: \"250\" with the 354, before the text: the file kept, nothing more sent, reset",
         false,
         "",
         {{{"DATA", 1}, "354 go ahead\r\n250 2.0.0 Ok: queued as EARLY"}},
         {"DATA|250 2.0.0 Ok: queued as EARLY|354 Start Mail Input"},
         {ehlo, envelope(0) + data},
         {"0", "1"},
         false,
         76},
        {"PIPELINING: a second \"250\" behind the first \".\"'s: the next DATA meets a 250, its 354 is one "
         "too many, neither file deleted, reset",
         false,
         "",
         {{{".", 1}, "250 2.0.0 Ok: queued\r\n250 2.0.0 Ok: queued"}},
         {"DATA|250 2.1.5 Ok|354 Start Mail Input"},
         {ehlo, envelope(0) + data, textof(0) + dot + envelope(1) + data},
         {"0", "1"},
         false,
         76,
         true},
        {"CHUNKING: a second \"250\" behind the first MAIL FROM's: the next file's envelope is answered "
         "with one reply too many before its message goes: that file kept, reset",
         true,
         "",
         {{{"MAIL", 1}, "250 2.1.0 Ok\r\n250 2.1.0 Ok"}, {{"BDAT", 2}, "554 5.7.1 message rejected"}},
         {"MAIL TO: <r1@x.org>|250 2.1.5 Ok|250 OK"},
         {ehlo, envelope(0) + chunkof(0) + "RSET\r\n" + envelope(1)},
         {"1"},
         false,
         76,
         true},
        {"CHUNKING: QUIT answered with a 250 (a reply that came late): the last file, accepted last, kept, "
         "reset",
         true,
         "",
         {{{"QUIT", 1}, "250 2.0.0 Ok: queued as LATE\r\n221 2.0.0 Bye"}},
         {"QUIT|250 2.0.0 Ok: queued as LATE|221 Closing Connection"},
         {ehlo, stream(), quit},
         {"1"},
         false,
         76,
         true},
        {"CHUNKING: the server closes before its reply to the second BDAT LAST: that file kept",
         true,
         "",
         {{{"BDAT", 2}, "close"}},
         {"The Remote Host Closed Prematurely"},
         {ehlo, stream()},
         {"1"},
         false,
         75,
         true},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.name);
        smtpscript p;
        p.ehlo = c.chunking ? chunkehlo : pipeehlo;
        p.replies = c.replies;
        p.batch = c.batch;
        scriptsrv srv(smtpserve(p));
        pipedir d(srv.hostport(), c.opts);
        ASSERT_EQ(d.files.size(), 2u);
        termrun r(d.opts());
        for (const std::string& w : c.windows) {
            std::string last;  // "a|b": a window that shows both
            for (std::size_t at = 0, bar; at <= w.size(); at = bar + 1) {
                bar = std::min(w.find('|', at), w.size());
                last = w.substr(at, bar - at);
                ASSERT_TRUE(r.waittext(last, runms)) << last << "\n" << r.screen();
            }
            r.send(" ");
            ASSERT_TRUE(r.waitgone(last, runms)) << last << "\n" << r.screen();
        }
        if (c.done) {
            EXPECT_TRUE(r.waittext("DONE!!!", runms)) << r.screen();
        }
        EXPECT_EQ(r.waitexit(runms), c.code) << r.screen();
        EXPECT_EQ(r.output().find("DONE!!!") != std::string::npos, c.done);
        ASSERT_TRUE(srv.done());
        if (c.chunking) {
            // The stream's writes fall as the replies come; what goes is what counts.
            std::string all;
            for (const std::string& w : c.writes) all += w;
            EXPECT_EQ(srv.received(), all);
        } else {
            EXPECT_EQ(srv.reads(), c.writes);
        }
        std::vector<std::string> left;
        for (const std::string& q : c.queue) {
            std::size_t i = q[0] == '0' ? 0 : 1;
            std::string base = d.files[i];
            std::string name = q.size() > 1 ? base.substr(0, base.size() - 4) + ".POP" : base;
            EXPECT_EQ(d.t.read("q/" + name), pipedir::filebytes(i)) << name;
            left.push_back(name);
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(d.t.mailfiles("q"), left);
    }
}

// A refused recipient learnt while its file still goes out, when the replies in flight are read
// at their bound: no more of its chunks, no BDAT LAST, the file returned; RSET, and the next file
// is delivered. (The chunks' replies are not judged: the server may take them.)
TEST(pipeline, refusalwhilechunking) {
    smtpscript p;
    p.ehlo = chunkehlo;
    p.replies[{"RCPT", 1}] = "550 5.1.1 no such user";
    scriptsrv srv(smtpserve(p));
    pipedir d(srv.hostport(), "");
    // 9 MB of lines short enough to be whole in every chunk: more chunks than replies in flight.
    std::string big = pipedir::rcpt(0) + "\nunused\n";
    while (big.size() < 9u << 20) big += std::string(250, 'b') + "\n";
    d.t.write("q/" + d.files[0], big);
    termrun r(d.opts());
    for (const char* w : {"550 5.1.1 no such user", "Returning Mail to You"}) {
        ASSERT_TRUE(r.waittext(w, runms)) << w << "\n" << r.screen();
        r.send(" ");
        ASSERT_TRUE(r.waitgone(w, runms)) << w << "\n" << r.screen();
    }
    EXPECT_TRUE(r.waittext("DONE!!!", runms)) << r.screen();
    EXPECT_EQ(r.waitexit(runms), 65);
    ASSERT_TRUE(srv.done());
    const std::string got = srv.received();
    const std::size_t rset = got.find("RSET\r\n");
    ASSERT_NE(rset, std::string::npos);
    EXPECT_EQ(got.find(" LAST\r\n"), got.find(chunkof(1)) + chunkof(1).find(" LAST\r\n"));
    EXPECT_LT(got.find("BDAT 65"), rset);
    EXPECT_EQ(got.substr(rset), "RSET\r\n" + envelope(1) + chunkof(1) + quit);
    const std::string base = d.files[0].substr(0, d.files[0].size() - 4);
    EXPECT_EQ(d.t.mailfiles("q"), std::vector<std::string>{base + ".POP"});
    EXPECT_EQ(d.t.read("q/" + base + ".POP"), big);
}

// A queue of 50 files with CHUNKING streams with at most four message ends awaiting their reply:
// while the replies after the fifth BDAT LAST are held, the files that have gone beyond those
// answered are four at most (and more than one: at a 20 ms round trip the ends go ahead of their
// replies), and no file is deleted before its reply. Once released the queue goes on. Through the
// delaying proxy the run turns for EHLO, for the start of the stream, at most twice a file as the
// window moves on (its envelope, its end), and for QUIT; one command at a time turns four times a
// file, over 200.
TEST(pipeline, streamedqueueturns) {
    constexpr int files = 50;
    constexpr int turnsmax = 2 * files + 3;
    const std::string ended = "250 2.0.0 Ok: chunk taken\r\n";  // the reply to each BDAT
    smtpscript p;
    p.ehlo = chunkehlo;
    scriptsrv srv(smtpserve(p));
    delayproxy proxy(srv.port(), 10);
    ASSERT_NE(proxy.port(), 0);
    pipedir d(proxy.hostport(), "", files);
    ASSERT_EQ(d.files.size(), static_cast<std::size_t>(files));
    proxy.hold({way::up, " LAST\r\n", 5, way::down, 0});
    termrun r(d.opts());
    ASSERT_TRUE(proxy.waithold(runms)) << r.screen();
    auto count = [](const std::string& in, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = in.find(what, at)) != std::string::npos; at += what.size()) ++n;
        return n;
    };
    std::size_t sent = 0, answered = 0;
    for (int i = 0; i < 50; ++i) {  // until the client sends nothing more
        r.settle(100);
        std::vector<proxied> c = proxy.conns();
        ASSERT_EQ(c.size(), 1u);
        std::size_t now = count(c[0].up, " LAST\r\n");
        answered = count(c[0].down.substr(0, static_cast<std::size_t>(c[0].downout)), ended);
        if (now == sent && i > 0) break;
        sent = now;
    }
    EXPECT_LE(sent - answered, 4u) << sent << " sent, " << answered << " answered";
    EXPECT_GE(sent - answered, 2u) << sent << " sent, " << answered << " answered";
    EXPECT_GE(d.t.mailfiles("q").size(), static_cast<std::size_t>(files) - answered);
    proxy.release();
    EXPECT_TRUE(r.waittext("DONE!!!", runms)) << r.screen();
    EXPECT_EQ(r.waitexit(runms), 0);
    ASSERT_TRUE(srv.done());
    EXPECT_TRUE(d.t.mailfiles("q").empty());
    std::string want = ehlo;
    for (int i = 0; i < files; ++i) {
        std::size_t k = static_cast<std::size_t>(i);
        want += (i ? "RSET\r\n" : "") + envelope(k) + chunkof(k);
    }
    EXPECT_EQ(srv.received(), want + quit);
    EXPECT_LE(proxy.turns(), turnsmax);
}

}  // namespace
