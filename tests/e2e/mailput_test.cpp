// SPDX-License-Identifier: MIT
// mailput through the real program in a pseudo-terminal, against scripted SMTP servers on loopback:
// one command at a time with HELO, and the extended dialogue (EHLO in the clear with SMTP.EHLO = on),
// where the tests see which commands go out in one write with PIPELINING and with CHUNKING, how
// refusals inside a group are read and what happens to each file, and how few round trips a
// streamed queue costs through the delaying proxy.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "config.h"
#include "delayproxy.h"
#include "netcfg.h"
#include "ptyterm.h"
#include "scriptsrv.h"
#include "smtpsrv.h"
#include "stepgate.h"
#include "tmptree.h"

namespace {

constexpr int runms = 15000;  // the longest a run may take in these tests
constexpr const char* hello = "client.example";
constexpr const char* sender = "me@example.org";

const std::string pipeehlo = "250-test.local\r\n250-PIPELINING\r\n250 8BITMIME";
const std::string chunkehlo = "250-test.local\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 8BITMIME";

// A test directory with POP.CFG, WATTCP.CFG and the queue directory q.
struct putdir {
    tmptree t;
    explicit putdir(const std::string& host, int sockdelay = 2, const char* helo = hello) {
        cfgfields f;
        f.smtphost = host;
        f.smtphello = helo;
        f.smtpfiles = t.at("q");
        f.smtpret = sender;
        writepopcfg(t, f, 0644);  // some runs are made as an unprivileged user
        t.write("WATTCP.CFG", "SOCKDELAY=" + std::to_string(sockdelay) + "\n");
        t.mkdir("q", 0777);
        chmod(t.at("q").c_str(), 0777);  // an unprivileged run deletes and renames in it
    }
    termopts opts(bool unpriv = false) const {
        termopts o;
        o.prog = "mailput";
        o.env = {"POP.CFG=" + t.path(), "WATTCP.CFG=" + t.path()};
        o.cwd = t.path();
        o.unpriv = unpriv;
        return o;
    }
    // MAILOPT.CFG: EHLO in the clear, and what else is given.
    void ehloon(const std::string& opts = "") { t.write("MAILOPT.CFG", "SMTP.EHLO = on\n" + opts, 0600); }
    // The queue of count files, each with the one text line "text <i>" to the recipient r<i>@x.org,
    // where i is its place in the order of delivery; their names in that order.
    std::vector<std::string> queue(int count) {
        for (int i = 0; i < count; ++i) t.write("q/f" + std::to_string(i) + ".SMT", "");
        std::vector<std::string> names = order();
        for (std::size_t i = 0; i < names.size(); ++i) t.write("q/" + names[i], filebytes(i));
        return names;
    }
    static std::string rcpt(std::size_t i) { return "r" + std::to_string(i) + "@x.org"; }
    static std::string text(std::size_t i) { return "text " + std::to_string(i); }
    static std::string filebytes(std::size_t i) { return rcpt(i) + "\nunused\n" + text(i) + "\n"; }
    // The queued names in the order the directory gives them, which is the order of delivery.
    std::vector<std::string> order() const {
        std::vector<std::string> n;
        DIR* d = opendir(t.at("q").c_str());
        while (const dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') n.push_back(e->d_name);
        if (d) closedir(d);
        return n;
    }
};

std::string transaction(const std::string& rcpt, const std::string& body) {
    return "MAIL FROM:<" + std::string(sender) + ">\r\nRCPT TO:<" + rcpt + ">\r\nDATA\r\n" + body + ".\r\n";
}

// Dismisses the alert that shows text.
void dismiss(termrun& r, const std::string& text) {
    ASSERT_TRUE(r.waittext(text)) << text << "\n" << r.screen();
    r.send(" ");
    ASSERT_TRUE(r.waitgone(text)) << text << "\n" << r.screen();
}

// "DONE!!!", then the exit code of the run: 0, or that of a failure the orderly end followed.
void expectdone(termrun& r, int code = 0) {
    EXPECT_TRUE(r.waittext("DONE!!!", runms)) << r.screen();
    EXPECT_EQ(r.waitexit(runms), code);
}

// The exact bytes of a run over two files: CR LF and LF files alike, leading blank lines passed
// over, "%" sent unchanged, a 3000-character line sent whole, a last line without its end, and
// both files deleted, the read-only one too. A third file without message lines is an empty
// message, delivered and deleted as well.
TEST(mailput, runbytes) {
    scriptsrv srv(smtpserve({}));
    putdir d(srv.hostport());
    const std::string longline(3000, 'w');
    d.t.write("q/a.SMT",
              "a@x.org\r\nignored line\r\n\r\n\t\r\nFrom: me@example.org\r\nSubject: one\r\n\r\n"
              "100% sure %s %d\r\nend\r\n",
              0444);
    d.t.write("q/b.smt", "b@y.org\nx\nSubject: two\n\n" + longline + "\nlast");
    d.t.write("q/c.SMT", "c@z.org\r\nno message lines\r\n");
    const std::map<std::string, std::string> bodies = {
        {"a.SMT",
         transaction("a@x.org", "From: me@example.org\r\nSubject: one\r\n\r\n100% sure %s %d\r\nend\r\n")},
        {"b.smt", transaction("b@y.org", "Subject: two\r\n\r\n" + longline + "\r\nlast\r\n")},
        {"c.SMT", transaction("c@z.org", "")}};
    std::string want = "HELO client.example\r\n";
    for (const std::string& n : d.order()) want += bodies.at(n);
    want += "QUIT\r\n";

    termrun r(d.opts());
    expectdone(r);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), want);
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_TRUE(d.t.mailfiles("q").empty());
}

// One command at a time, however late each reply comes, the next command goes only once it is in:
// with HELO, and with EHLO when PIPELINING is not offered or SMTP.PIPELINING = off. Pipelined,
// commands go ahead of their replies, which the server sees.
TEST(mailput, nocommandbeforethereply) {
    const std::string plain = "250-test.local\r\n250 8BITMIME", piped = "250-test.local\r\n250 PIPELINING";
    const struct {
        const char* name;
        std::string opts;  // MAILOPT.CFG, "" for none
        std::string ehlo;
        bool ahead;
    } rows[] = {
        {"HELO", "", "", false},
        {"EHLO without PIPELINING", "SMTP.EHLO = on\n", plain, false},
        {"SMTP.PIPELINING = off", "SMTP.EHLO = on\nSMTP.PIPELINING = off\n", piped, false},
        {"pipelined", "SMTP.EHLO = on\n", piped, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int ahead = 0;
        smtpscript p;
        p.replylatems = 30;
        p.ahead = &ahead;
        p.ehlo = row.ehlo;
        scriptsrv srv(smtpserve(p));
        putdir d(srv.hostport());
        if (!row.opts.empty()) d.t.write("MAILOPT.CFG", row.opts, 0600);
        d.t.write("q/a.SMT", "a@x.org\nx\none\n");
        d.t.write("q/b.SMT", "b@x.org\nx\ntwo\n");
        termrun r(d.opts());
        expectdone(r);
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(ahead > 0, row.ahead) << ahead << "\n" << srv.received();
        EXPECT_TRUE(d.t.mailfiles("q").empty());
    }
}

// The period rule at the start of a line only, also for the first piece of a long line.
TEST(mailput, dotstuffing) {
    scriptsrv srv(smtpserve({}));
    putdir d(srv.hostport());
    const std::string dotlong = "." + std::string(299, 'p');
    const std::string dotinside = std::string(255, 'i') + ".after";
    d.t.write("q/dots.SMT", "r@x.org\nx\n.\n..x\n.x\na.b\n" + dotlong + "\n" + dotinside + "\n.\n");
    termrun r(d.opts());
    expectdone(r);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), "HELO client.example\r\n" +
                                  transaction("r@x.org", "..\r\n...x\r\n..x\r\na.b\r\n." + dotlong + "\r\n" +
                                                             dotinside + "\r\n..\r\n") +
                                  "QUIT\r\n");
    EXPECT_TRUE(d.t.mailfiles("q").empty());
}

// A refused greeting: the protocol error window, then the end without QUIT or end report.
TEST(mailput, refusedgreeting) {
    smtpscript p;
    p.greeting = "554 go away";
    scriptsrv srv(smtpserve(p));
    putdir d(srv.hostport());
    d.t.write("q/a.SMT", "a@x.org\nx\nbody\n");
    termrun r(d.opts());
    ASSERT_TRUE(r.waittext("Tried to Open Connection")) << r.screen();
    EXPECT_TRUE(r.waittext("554 go away"));
    EXPECT_TRUE(r.waittext("220 SMTP Server Ready"));
    r.send(" ");
    EXPECT_EQ(r.waitexit(runms), 76);
    EXPECT_EQ(r.output().find("DONE!!!"), std::string::npos);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), "");
    EXPECT_EQ(d.t.read("q/a.SMT"), "a@x.org\nx\nbody\n");
}

// Refusals that end in the closing sequence: HELO (a refusal and an empty line), MAIL FROM and
// the final "."; each window shows its own sent and expected texts, QUIT follows, no later file is
// tried and both files stay queued.
TEST(mailput, refusals) {
    struct refusecase {
        const char* word;
        std::string reply, sent, expected, dialogue;
    };
    const std::string helo = "HELO client.example\r\n";
    const refusecase cases[] = {
        {"HELO", "501 bad hello", "HELO client.example", "250 Hello, Pleased to Meet You.", helo},
        {"HELO", "", "HELO client.example", "250 Hello, Pleased to Meet You.", helo},
        {"MAIL", "553 5.1.8 sender rejected", "MAIL FROM: <me@example.org>", "250 OK",
         helo + "MAIL FROM:<me@example.org>\r\n"},
        {".", "554 5.7.1 message rejected", ".   (mail finish command)", "250 OK",
         helo + transaction("a@x.org", "body\r\n")},
    };
    for (const refusecase& c : cases) {
        smtpscript p;
        p.replies[{c.word, 1}] = c.reply;
        scriptsrv srv(smtpserve(p));
        putdir d(srv.hostport());
        d.t.write("q/a.SMT", "a@x.org\nx\nbody\n");
        d.t.write("q/b.SMT", "a@x.org\nx\nbody\n");
        termrun r(d.opts());
        ASSERT_TRUE(r.waittext(c.expected)) << c.sent << "\n" << r.screen();
        EXPECT_TRUE(r.waittext(c.sent)) << r.screen();
        EXPECT_TRUE(r.waittext(c.reply.empty() ? "Instead I recieved" : c.reply)) << r.screen();
        r.send(" ");
        expectdone(r, 76);
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(srv.received(), c.dialogue + "QUIT\r\n") << c.sent;
        EXPECT_EQ(d.t.mailfiles("q"), (std::vector<std::string>{"a.SMT", "b.SMT"})) << c.sent;
    }
}

// Every status line of a run in its order, each read while the server holds the dialogue at the
// point where it belongs; the one-line Status window shows exactly the newest, its title stays.
TEST(mailput, statuslinesinorder) {
    const std::map<std::string, std::string> shownat = {{"", "  Opening Connection..."},
                                                        {"HELO", "  Saying Hello..."},
                                                        {"MAIL", " Sending a.SMT..."},
                                                        {"QUIT", "  Closing Connection..."}};
    const std::string steps[] = {"", "HELO", "MAIL", "QUIT"};
    stepgate gate;
    smtpscript p;
    int held = 0;  // touched by the server's thread only
    p.before = [&gate, &held, &shownat](const std::string& w) {
        if (shownat.count(w)) gate.hold(++held);
    };
    scriptsrv srv(smtpserve(p));
    putdir d(srv.hostport());
    d.t.write("q/a.SMT", "a@x.org\nx\nbody\n");
    termrun r(d.opts());
    int step = 0;
    for (const std::string& w : steps) {
        const std::string& s = shownat.at(w);
        ASSERT_TRUE(r.waitat(10, 19, s)) << s << "\n" << r.screen();
        EXPECT_EQ(r.text(10, 19, 40), s + std::string(40 - s.size(), ' ')) << r.screen();
        EXPECT_EQ(r.text(9, 36, 6), "Status") << r.screen();
        gate.open(++step);
    }
    EXPECT_TRUE(r.waitat(10, 19, "  DONE!!!", runms)) << r.screen();
    EXPECT_EQ(r.waitexit(runms), 0);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), "HELO client.example\r\n" + transaction("a@x.org", "body\r\n") + "QUIT\r\n");
}

// An empty queue (only a hidden file, a directory and another extension): the warning, QUIT,
// DONE.
TEST(mailput, emptyqueue) {
    scriptsrv srv(smtpserve({}));
    putdir d(srv.hostport());
    d.t.write("q/.hidden.SMT", "a@x.org\nx\nbody\n");
    d.t.write("q/note.txt", "a@x.org\nx\nbody\n");
    d.t.mkdir("q/dir.SMT");
    termrun r(d.opts());
    ASSERT_TRUE(r.waittext("Searching for Mail Files...")) << r.screen();
    dismiss(r, "Warning... Could not find any files to send!!!");
    expectdone(r);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), "HELO client.example\r\nQUIT\r\n");
}

// Only entries that are regular files themselves are sent: a link in the queue, to a file
// outside it or to another queued file, and a FIFO are passed over without a word, and they and
// what they point at stay as they are.
TEST(mailput, linksandfifopassedover) {
    scriptsrv srv(smtpserve({}));
    putdir d(srv.hostport());
    d.t.write("q/real.SMT", "a@x.org\nx\nbody\n");
    d.t.write("secret", "root@x.org\nroot:x:0:0\nsecret text\n");
    ASSERT_EQ(symlink(d.t.at("secret").c_str(), d.t.at("q/z.SMT").c_str()), 0);
    ASSERT_EQ(symlink("real.SMT", d.t.at("q/again.SMT").c_str()), 0);
    ASSERT_EQ(mkfifo(d.t.at("q/pipe.SMT").c_str(), 0666), 0);
    termrun r(d.opts());
    expectdone(r);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), "HELO client.example\r\n" + transaction("a@x.org", "body\r\n") + "QUIT\r\n");
    EXPECT_EQ(d.t.mailfiles("q"), (std::vector<std::string>{"again.SMT", "pipe.SMT", "z.SMT"}));
    for (const char* n : {"q/z.SMT", "q/again.SMT"}) {
        struct stat st {};
        EXPECT_EQ(lstat(d.t.at(n).c_str(), &st), 0) << n;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << n;
    }
    EXPECT_EQ(d.t.read("secret"), "root@x.org\nroot:x:0:0\nsecret text\n");
    for (const char* shown : {"Sending z.SMT", "Sending again.SMT", "Sending pipe.SMT", "Couldn't",
                              "Returning", "Warning", "empty", "bad header"})
        EXPECT_EQ(r.output().find(shown), std::string::npos) << shown;
}

// A refused recipient: its window, then the file returned only when the refusal is for good (a
// reply beginning with "5") and kept queued otherwise; then RSET ends the transaction (real
// servers refuse a new MAIL FROM inside an open one) and the next file follows, also after the
// last file. A refused RSET ends in the closing sequence.
TEST(mailput, refusedrecipient) {
    struct cs {
        int nth;
        std::string reply;
        bool returned;
        std::string rset;
        int code;
    };
    const cs cases[] = {
        {1, "550 5.1.1 no such user", true, "250 2.0.0 Ok", 65},
        {1, "450 4.7.1 try again later", false, "250 2.0.0 Ok", 75},
        {1, "", false, "250 2.0.0 Ok", 76},
        {2, "550 5.1.1 no such user", true, "250 2.0.0 Ok", 65},
        {1, "550 5.1.1 no such user", true, "500 5.5.1 not now", 76},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.reply + ", file " + std::to_string(c.nth) + ", RSET " + c.rset);
        smtpscript p;
        p.replies[{"RCPT", c.nth}] = c.reply;
        p.replies[{"RSET", 1}] = c.rset;
        scriptsrv srv(smtpserve(p));
        putdir d(srv.hostport());
        d.t.write("q/one.SMT", "one@x.org\nx\nfirst\n");
        d.t.write("q/two.SMT", "two@x.org\nx\nsecond\n");
        std::vector<std::string> order = d.order();
        ASSERT_EQ(order.size(), 2u);
        const std::map<std::string, std::string> rcpt = {{"one.SMT", "one@x.org"}, {"two.SMT", "two@x.org"}};
        const std::map<std::string, std::string> body = {{"one.SMT", "first\n"}, {"two.SMT", "second\n"}};
        const std::string refused = order[static_cast<std::size_t>(c.nth - 1)];
        const std::string other = order[static_cast<std::size_t>(2 - c.nth)];
        const bool rsetok = c.rset[0] == '2';

        termrun r(d.opts());
        ASSERT_TRUE(r.waittext("MAIL TO: <" + rcpt.at(refused) + ">")) << r.screen();
        EXPECT_TRUE(r.waittext(c.reply.empty() ? "Instead I recieved" : c.reply));
        EXPECT_TRUE(r.waittext("250 OK"));
        r.send(" ");
        if (c.returned) dismiss(r, "Returning Mail to You");
        if (!rsetok) {
            ASSERT_TRUE(r.waittext("   RSET")) << r.screen();
            EXPECT_TRUE(r.waittext(c.rset)) << r.screen();
            r.send(" ");
        }
        expectdone(r, c.code);
        ASSERT_TRUE(srv.done());
        std::string want = "HELO client.example\r\n";
        std::string refusedpart =
            "MAIL FROM:<me@example.org>\r\nRCPT TO:<" + rcpt.at(refused) + ">\r\nRSET\r\n";
        std::string otherpart =
            transaction(rcpt.at(other), body.at(other).substr(0, body.at(other).size() - 1) + "\r\n");
        if (c.nth == 1) want += refusedpart + (rsetok ? otherpart : "");
        else want += otherpart + refusedpart;
        EXPECT_EQ(srv.received(), want + "QUIT\r\n");
        const std::string base = refused.substr(0, refused.size() - 4);
        const std::string content = rcpt.at(refused) + "\nx\n" + body.at(refused);
        EXPECT_EQ(d.t.read("q/" + (c.returned ? base + ".POP" : refused)), content);
        EXPECT_EQ(d.t.exists("q/" + other), c.nth == 1 && !rsetok);
        EXPECT_EQ(d.t.mailfiles("q").size(), c.nth == 1 && !rsetok ? 2u : 1u);
    }
}

// Files given back without a transaction: an empty one, one with a bad header, one whose
// recipient line is too long; and one whose ".POP" name is taken keeps its queued name.
TEST(mailput, returnedfiles) {
    scriptsrv srv(smtpserve({}));
    putdir d(srv.hostport());
    const std::map<std::string, std::string> files = {{"empty.SMT", ""},
                                                      {"bad.SMT", "only@x.org\n"},
                                                      {"long.SMT", std::string(300, 'r') + "\nx\nm\n"},
                                                      {"taken.SMT", "\x1a"}};
    for (const auto& [n, bytes] : files) d.t.write("q/" + n, bytes);
    d.t.write("q/taken.POP", "retrieved\n");
    const std::map<std::string, std::string> warning = {{"empty.SMT", " is empty."},
                                                        {"bad.SMT", " has bad header."},
                                                        {"long.SMT", " has bad header."},
                                                        {"taken.SMT", " is empty."}};
    std::vector<std::string> order = d.order();
    termrun r(d.opts());
    for (const std::string& n : order) {
        if (!files.count(n)) continue;
        dismiss(r, n + warning.at(n));
        dismiss(r, "Returning Mail to You");
    }
    expectdone(r, 65);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), "HELO client.example\r\nQUIT\r\n");
    EXPECT_EQ(d.t.mailfiles("q"),
              (std::vector<std::string>{"bad.POP", "empty.POP", "long.POP", "taken.POP", "taken.SMT"}));
    EXPECT_EQ(d.t.read("q/taken.POP"), "retrieved\n");
    EXPECT_EQ(d.t.read("q/taken.SMT"), "\x1a");
}

// A "250-" first line of a reply accepts; its next line is taken as the reply to the next
// command, so every later reply is one behind and DATA meets a "250".
// Replies of several lines ("250-..." up to "250 ...") are read through their last line and
// judged by it; a refusal's window shows the last line.
TEST(mailput, replieswithseverallines) {
    {
        smtpscript p;
        p.greeting = "220-test.local\r\n220-second line\r\n220 ready";
        p.replies[{"HELO", 1}] = "250-test.local greets you\r\n250-SIZE 1000\r\n250 PIPELINING";
        p.replies[{".", 1}] = "250-queued\r\n250 as 1234";
        scriptsrv srv(smtpserve(p));
        putdir d(srv.hostport());
        d.t.write("q/a.SMT", "a@x.org\nx\nbody\n");
        termrun r(d.opts());
        expectdone(r);
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(srv.received(),
                  "HELO client.example\r\n" + transaction("a@x.org", "body\r\n") + "QUIT\r\n");
        EXPECT_TRUE(d.t.mailfiles("q").empty());
    }
    smtpscript p;
    p.replies[{"MAIL", 1}] = "250-first line\r\n553 5.1.8 sender rejected";
    scriptsrv srv(smtpserve(p));
    putdir d(srv.hostport());
    d.t.write("q/a.SMT", "a@x.org\nx\nbody\n");
    termrun r(d.opts());
    ASSERT_TRUE(r.waittext("   553 5.1.8 sender rejected")) << r.screen();
    EXPECT_EQ(r.screen().find("first line"), std::string::npos);
    r.send(" ");
    expectdone(r, 76);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), "HELO client.example\r\nMAIL FROM:<me@example.org>\r\nQUIT\r\n");
    EXPECT_EQ(d.t.read("q/a.SMT"), "a@x.org\nx\nbody\n");
}

// A reply line longer than the session delivers whole is judged by its start, and the rest of it
// is passed over: it is never taken for the reply to the next command.
TEST(mailput, longreplylinestaywithinthatreply) {
    smtpscript p;
    p.greeting = "220 " + std::string(600, 'g');
    p.replies[{"MAIL", 1}] = "250 " + std::string(1200, 'm');
    scriptsrv srv(smtpserve(p));
    putdir d(srv.hostport());
    d.t.write("q/a.SMT", "a@x.org\nx\nbody\n");
    termrun r(d.opts());
    expectdone(r);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), "HELO client.example\r\n" + transaction("a@x.org", "body\r\n") + "QUIT\r\n");
    EXPECT_TRUE(d.t.mailfiles("q").empty());
}

// The reply to the final "." is waited for at least 300 seconds, however short the standard
// wait: with SOCKDELAY=1 a reply two seconds late still delivers the file. A server that closes
// instead of answering leaves the file queued.
TEST(mailput, replytothefinaldot) {
    {
        smtpscript p;
        p.dotlatems = 2000;
        scriptsrv srv(smtpserve(p));
        putdir d(srv.hostport(), 1);
        d.t.write("q/a.SMT", "a@x.org\nx\nbody\n");
        termrun r(d.opts());
        expectdone(r);
        ASSERT_TRUE(srv.done(runms + 5000));
        EXPECT_EQ(srv.received(),
                  "HELO client.example\r\n" + transaction("a@x.org", "body\r\n") + "QUIT\r\n");
        EXPECT_TRUE(d.t.mailfiles("q").empty());
    }
    smtpscript p;
    p.closeafterdot = true;
    scriptsrv srv(smtpserve(p));
    putdir d(srv.hostport(), 1);
    d.t.write("q/a.SMT", "a@x.org\nx\nbody\n");
    termrun r(d.opts());
    dismiss(r, "The Remote Host Closed Prematurely");
    EXPECT_EQ(r.waitexit(runms), 75);
    EXPECT_EQ(r.output().find("DONE!!!"), std::string::npos);
    EXPECT_EQ(d.t.read("q/a.SMT"), "a@x.org\nx\nbody\n");
    ASSERT_TRUE(srv.done(runms + 5000));
    EXPECT_EQ(srv.received(), "HELO client.example\r\n" + transaction("a@x.org", "body\r\n"));
}

// A file that cannot be opened stops the scan; the files after it are not tried. Run as an
// unprivileged user, since root opens any file.
TEST(mailput, cannotopenstops) {
    scriptsrv srv(smtpserve({}));
    putdir d(srv.hostport());
    for (const char* n : {"m1.SMT", "m2.SMT", "m3.SMT"})
        d.t.write(std::string("q/") + n, std::string(n) + "@x.org\nx\nbody\n");
    std::vector<std::string> order = d.order();
    ASSERT_EQ(order.size(), 3u);
    ASSERT_EQ(chmod(d.t.at("q/" + order[1]).c_str(), 0), 0);

    termrun r(d.opts(true));
    dismiss(r, "FATAL!!! Couldn't open " + d.t.at("q/" + order[1]));
    expectdone(r, 74);
    ASSERT_TRUE(srv.done());
    std::string rcpt = order[0].substr(0, 2) + ".SMT@x.org";
    EXPECT_EQ(srv.received(), "HELO client.example\r\n" + transaction(rcpt, "body\r\n") + "QUIT\r\n");
    EXPECT_FALSE(d.t.exists("q/" + order[0]));
    EXPECT_TRUE(d.t.exists("q/" + order[1]));
    EXPECT_TRUE(d.t.exists("q/" + order[2]));

    // The plain face adds the system's reason to the same text.
    termopts o = d.opts(true);
    o.args = {"--batch"};
    termrun plain(o);
    EXPECT_EQ(plain.waitexit(runms), 74);
    EXPECT_NE(plain.output().find("mailput: FATAL!!! Couldn't open " + d.t.at("q/" + order[1]) +
                                  ": Permission denied."),
              std::string::npos)
        << plain.output();
}

// A line break in a setting that goes into a command: refused before any connection.
TEST(mailput, linebreakinsetting) {
    scriptsrv srv(smtpserve({}));
    putdir d(srv.hostport(), 2, "evil\r\nRCPT TO:<x@y>");
    d.t.write("q/a.SMT", "a@x.org\nx\nbody\n");
    termrun r(d.opts());
    dismiss(r, "A setting in POP.CFG holds a line break");
    EXPECT_EQ(r.waitexit(runms), 78);
    EXPECT_EQ(srv.connections(), 0);
    EXPECT_TRUE(d.t.exists("q/a.SMT"));
}

}  // namespace

namespace {

// A greeting dripped in pieces that each come well within the standard wait.
void dripgreeting(srvconn& c) {
    for (int i = 0; i < 30 && c.fd() >= 0; ++i) {
        c.send("220" + std::string(600, 'd'));
        c.silence(400);
    }
}

std::string envelope(std::size_t i) {
    return "MAIL FROM:<" + std::string(sender) + ">\r\nRCPT TO:<" + putdir::rcpt(i) + ">\r\n";
}
std::string textof(std::size_t i) { return putdir::text(i) + "\r\n"; }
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
        {"PIPELINING = off: a recipient refused for good, RSET at once (no DATA), the next file",
         false,
         "SMTP.PIPELINING = off\n",
         {{{"RCPT", 1}, "550 5.1.1 no such user"}},
         {"550 5.1.1 no such user", "Returning Mail to You"},
         {ehlo, "MAIL FROM:<me@example.org>\r\n", "RCPT TO:<r0@x.org>\r\n", "RSET\r\n",
          "MAIL FROM:<me@example.org>\r\n", "RCPT TO:<r1@x.org>\r\n", data, textof(1) + dot, quit},
         {"0.POP"},
         true,
         65},
        {"PIPELINING = off: \".\" refused before the next file began: QUIT, both kept",
         false,
         "SMTP.PIPELINING = off\n",
         {{{".", 1}, "554 5.7.1 message rejected"}},
         {"554 5.7.1 message rejected"},
         {ehlo, "MAIL FROM:<me@example.org>\r\n", "RCPT TO:<r0@x.org>\r\n", data, textof(0) + dot, quit},
         {"0", "1"},
         true,
         76},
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
        putdir d(srv.hostport(), 5);
        d.ehloon(c.opts);
        const std::vector<std::string> files = d.queue(2);
        ASSERT_EQ(files.size(), 2u);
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
            std::string base = files[i];
            std::string name = q.size() > 1 ? base.substr(0, base.size() - 4) + ".POP" : base;
            EXPECT_EQ(d.t.read("q/" + name), putdir::filebytes(i)) << name;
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
    putdir d(srv.hostport(), 5);
    d.ehloon();
    const std::vector<std::string> files = d.queue(2);
    // 9 MB of lines short enough to be whole in every chunk: more chunks than replies in flight.
    std::string big = putdir::rcpt(0) + "\nunused\n";
    while (big.size() < 9u << 20) big += std::string(250, 'b') + "\n";
    d.t.write("q/" + files[0], big);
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
    const std::string base = files[0].substr(0, files[0].size() - 4);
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
    putdir d(proxy.hostport(), 5);
    d.ehloon();
    ASSERT_EQ(d.queue(files).size(), static_cast<std::size_t>(files));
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

// Servers that flood, drip or never stop: every run ends, what the user sees says why, a file is
// deleted only once accepted and never returned for a reply that could not be read.
TEST(mailput, hostileservers) {
    struct cs {
        const char* name;
        std::function<void(smtpscript&)> plan;  // null: dripgreeting
        int sockdelay;
        std::vector<std::string> shows;  // the alert's texts, dismissed with a key
        std::string dialogue;
        bool delivered;
        int code;
    };
    const std::string helo = "HELO client.example\r\n";
    const cs cases[] = {
        {"a greeting without end",
         [](smtpscript& p) {
             p.flood = "";
             p.floodchunk = std::string(4096, 'g');
         },
         2,
         {"Tried to Open Connection", "220 SMTP Server Ready", "   gggg"},
         "",
         false,
         76},
        {"a MAIL FROM reply without end",
         [](smtpscript& p) {
             p.flood = "MAIL";
             p.floodchunk = "250 " + std::string(4096, 'm');
         },
         2,
         {"MAIL FROM: <me@example.org>", "250 OK"},
         helo + "MAIL FROM:<me@example.org>\r\nQUIT\r\n",
         false,
         76},
        {"continuation lines without end",
         [](smtpscript& p) {
             p.flood = "HELO";
             p.floodchunk = "250-" + std::string(60, 'h') + "\r\n";
         },
         2,
         {"HELO client.example", "250 Hello, Pleased to Meet You."},
         helo + "QUIT\r\n",
         false,
         76},
        {"a greeting dripped in pieces", nullptr, 1, {"Connection timed out"}, "", false, 75},
        {"a flood after QUIT, no limit on waits",
         [](smtpscript& p) {
             p.flood = "QUIT";
             p.floodchunk = std::string(4096, 'q');
         },
         0,
         {},
         helo + transaction("a@x.org", "body\r\n") + "QUIT\r\n",
         true,
         75},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.name);
        smtpscript p;
        if (c.plan) c.plan(p);
        if (c.plan && p.flood.empty()) p.greeting.clear();
        scriptsrv::script script = smtpserve(p);
        if (c.plan && p.flood.empty())
            script = [p](srvconn& conn) { conn.flood(p.floodchunk, std::size_t{64} << 20, runms); };
        if (!c.plan) script = dripgreeting;
        scriptsrv srv(script);
        putdir d(srv.hostport(), c.sockdelay);
        d.t.write("q/a.SMT", "a@x.org\nx\nbody\n");
        termrun r(d.opts());
        if (!c.shows.empty()) {
            for (const std::string& text : c.shows)
                EXPECT_TRUE(r.waittext(text, runms)) << text << "\n" << r.screen();
            r.send(" ");
        }
        if (c.plan && p.flood == "QUIT") {
            // Waits have no limit here; the drain after QUIT is bounded, and a polite kill ends it.
            ASSERT_TRUE(r.waittext("Closing Connection...", runms)) << r.screen();
            r.settle(300);
            kill(r.pid(), SIGTERM);
        } else if (!c.dialogue.empty() && c.dialogue.find("QUIT") != std::string::npos) {
            expectdone(r, c.code);
        }
        EXPECT_EQ(r.waitexit(runms), c.code) << r.screen();
        EXPECT_TRUE(r.termrestored());
        ASSERT_TRUE(srv.done(runms + 5000));
        EXPECT_EQ(srv.received(), c.dialogue);
        EXPECT_EQ(d.t.mailfiles("q"),
                  c.delivered ? std::vector<std::string>{} : std::vector<std::string>{"a.SMT"});
    }
}

// A reply before the message was sent whole ("250" in the same packet as the 354, from a server
// that would then close at "."): a protocol error in the DATA step's window, no "." (which might
// complete the message) and no QUIT, the connection reset, the file kept.
TEST(mailput, replybeforethedot) {
    smtpscript p;
    p.replies[{"DATA", 1}] = "354 go ahead\r\n250 2.0.0 Ok: queued as EARLY";
    p.closeafterdot = true;
    scriptsrv srv(smtpserve(p));
    putdir d(srv.hostport());
    d.t.write("q/a.SMT", "a@x.org\nx\nbody\n");
    termrun r(d.opts());
    for (const char* shown : {"   DATA", "250 2.0.0 Ok: queued as EARLY", "354 Start Mail Input"})
        ASSERT_TRUE(r.waittext(shown)) << shown << "\n" << r.screen();
    r.send(" ");
    EXPECT_EQ(r.waitexit(runms), 76);
    EXPECT_EQ(r.output().find("DONE!!!"), std::string::npos);
    ASSERT_TRUE(srv.done());
    // The text may have gone in part (it was queued when the bytes were seen), its end never.
    const std::string got = srv.received();
    const std::string upto =
        "HELO client.example\r\nMAIL FROM:<me@example.org>\r\nRCPT TO:<a@x.org>\r\nDATA\r\n";
    EXPECT_EQ(got.substr(0, upto.size()), upto);
    EXPECT_EQ(got.find("\r\n.\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("QUIT"), std::string::npos) << got;
    EXPECT_EQ(d.t.read("q/a.SMT"), "a@x.org\nx\nbody\n");
}
