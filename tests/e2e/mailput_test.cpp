// SPDX-License-Identifier: MIT
// mailput through the real program in a pseudo-terminal, against scripted SMTP servers on loopback.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "config.h"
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
