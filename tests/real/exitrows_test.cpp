// SPDX-License-Identifier: MIT
// The exit codes of unattended runs, through pipes: each row of the table reached once with its
// code and the line the plain-text face writes for it, against a private Dovecot and Postfix
// where a real server's answer is what matters, against a scripted server or none where it is
// not. A run that does its job says nothing without --verbose, and with it each step and a
// summary. No run writes an escape code.
#include <gtest/gtest.h>

#include <functional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "netcfg.h"
#include "piperun.h"
#include "realsrv.h"
#include "popsrv.h"
#include "scriptsrv.h"
#include "testclock.h"
#include "tmptree.h"

namespace {

constexpr int runms = 30000;  // the longest any one run here may take

// A tree with a mail directory, a queue and the network settings, and the settings written by
// the row.
struct scene {
    tmptree t;
    cfgfields f;
    scene() {
        t.mkdir("in");
        t.mkdir("q");
        f.popplace = t.at("in");
        f.smtpfiles = t.at("q");
        writestack(t, "SOCKDELAY=5\n");
    }
    pipeout run(const std::string& prog, std::vector<std::string> args = {"--batch"}) {
        return piperun(progpipe(t, prog, std::move(args)), runms);
    }
};

// want with "*" standing for any run of characters within a line.
bool matches(std::string_view got, std::string_view want) {
    if (want.empty()) return got.empty();
    if (want[0] == '*') {
        for (std::size_t i = 0; i <= got.size(); ++i) {
            if (matches(got.substr(i), want.substr(1))) return true;
            if (i < got.size() && got[i] == '\n') return false;
        }
        return false;
    }
    return !got.empty() && got[0] == want[0] && matches(got.substr(1), want.substr(1));
}

// The protocol error line of prog.
std::string refusal(const std::string& prog, const std::string& sent, const std::string& expected,
                    const std::string& got) {
    std::string server = prog == "mailget" ? "POP" : "SMTP";
    return prog + ": The remote " + server + " server is having problems understanding me: I sent \"" + sent +
           "\", I should have received a reply like \"" + expected + "\", instead I received \"" + got +
           "\".\n";
}

void expectplain(const pipeout& r) {
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

}  // namespace

// The runs that do their job: silent with --batch, their steps and a summary with --verbose.
TEST(exitrows, donesilentorverbose) {
    QM_NEEDSERVER(popserver::available() && smtpserver::available(), "dovecot and postfix");
    popserver pop;
    ASSERT_TRUE(pop.start("joe", "pop pass")) << pop.error;
    smtpserver smtp;
    ASSERT_TRUE(smtp.start()) << smtp.error;
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "--batch");
        pop.add("From: a@test\nSubject: one\n\nfirst\n");
        pop.add("From: b@test\nSubject: two\n\nsecond\n");
        scene s;
        s.f.popacct = "joe@127.0.0.1:" + std::to_string(pop.port);
        s.f.poppass = "pop pass";
        s.f.smtphost = "127.0.0.1:" + std::to_string(smtp.port);
        writepopcfg(s.t, s.f);
        s.t.write("q/a.SMT", "ok@example.test\nx\nSubject: out\n\nbody\n");
        std::vector<std::string> args = {verbose ? "--verbose" : "--batch"};

        pipeout g = s.run("mailget", args);
        EXPECT_EQ(g.code, 0) << g.err;
        EXPECT_EQ(g.err, "");
        EXPECT_EQ(pop.remaining(), 0);
        EXPECT_EQ(s.t.mailfiles("in").size(), 2u);
        EXPECT_EQ(g.out, !verbose ? ""
                                  : "Getting Configuration...\nOpening Connection...\nLogging In...\n"
                                    "Getting Status...\nRequesting Message 1 of 2...\n"
                                    "Retrieving Message 1 of 2...\nRequesting Message 2 of 2...\n"
                                    "Retrieving Message 2 of 2...\nClosing Connection...\nDONE!!!\n"
                                    "2 messages stored in " +
                                        s.t.at("in") + "\n");
        expectplain(g);

        pipeout p = s.run("mailput", args);
        EXPECT_EQ(p.code, 0) << p.err;
        EXPECT_EQ(p.err, "");
        EXPECT_TRUE(s.t.mailfiles("q").empty());
        EXPECT_EQ(p.out, !verbose ? ""
                                  : "Getting Configuration...\nOpening Connection...\nSaying Hello...\n"
                                    "Searching for Mail Files...\nSending a.SMT...\n"
                                    "Closing Connection...\nDONE!!!\n1 file sent, 0 returned, 0 kept\n");
        expectplain(p);

        // Nothing to do is a job done as well: no new mail, an empty queue (not even a connection).
        pipeout none = s.run("mailget", args);
        EXPECT_EQ(none.code, 0) << none.err;
        EXPECT_EQ(none.err, "");
        EXPECT_EQ(none.out.find("NO NEW MAIL!!!\n") != std::string::npos, verbose) << none.out;
        pipeout empty = s.run("mailput", args);
        EXPECT_EQ(empty.code, 0) << empty.err;
        EXPECT_EQ(empty.err, "");
        EXPECT_EQ(empty.out, !verbose ? "" : "Getting Configuration...\n0 files sent, 0 returned, 0 kept\n");
    }
    EXPECT_TRUE(smtp.waitcount(2));
}

// Every failure row of the table, with --batch: its code and its whole standard error.
TEST(exitrows, eachfailure) {
    QM_NEEDSERVER(popserver::available() && smtpserver::available(), "dovecot and postfix");
    popserver pop;
    ASSERT_TRUE(pop.start("joe", "pop pass")) << pop.error;
    smtpopts so;
    so.rcptrules = {"/^nobody@/ 550 5.1.1 no such user", "/^later@/ 450 4.7.1 try again later"};
    smtpserver smtp;
    ASSERT_TRUE(smtp.start(so)) << smtp.error;
    scriptsrv refuser(popserve(popgreeting("-ERR go away")));
    scriptsrv silent([](srvconn& c) { c.silence(3000); });
    const std::string pophost = "127.0.0.1:" + std::to_string(pop.port);
    const std::string smtphost = "127.0.0.1:" + std::to_string(smtp.port);
    const int closed = closedport();

    struct row {
        const char* what;
        const char* prog;
        int code;
        // Arranges the scene and gives the expected standard error ("*": any text in a line).
        std::function<std::string(scene&)> arrange;
    };
    const row rows[] = {
        {"a file returned", "mailput", 65,
         [&](scene& s) {
             s.f.smtphost = smtphost;
             s.t.write("q/a.SMT", "nobody@example.test\nx\nSubject: no\n\nbody\n");
             return refusal("mailput", "MAIL TO: <nobody@example.test>", "250 OK", "550 5.1.1 *") +
                    "mailput: Returning Mail to You.\n";
         }},
        {"an unknown host", "mailget", 68,
         [&](scene& s) {
             s.f.popacct = "joe@nosuch.test";
             s.f.poppass = "pop pass";
             return std::string("mailget: Failed to Resolve Host nosuch.test: *.\n");  // the resolver's words
         }},
        {"a host that refuses the connection", "mailput", 69,
         [&](scene& s) {
             s.f.smtphost = "127.0.0.1:" + std::to_string(closed);
             s.t.write("q/a.SMT", "ok@example.test\nx\n\nbody\n");
             return "mailput: I got the TCP/IP error \"Remote reset connection\" from 127.0.0.1 port " +
                    std::to_string(closed) + ": Connection refused.\n";
         }},
        {"a TLS handshake that fails", "mailget", 69,
         [&](scene& s) {
             s.f.popacct = "joe@" + refuser.hostport();
             s.f.poppass = "pop pass";
             s.t.write("MAILOPT.CFG", "POP3.TLS = on\n", 0600);
             return "mailget: I got the TCP/IP error \"*\" from 127.0.0.1 port " +
                    std::to_string(refuser.port()) + ".\n";
         }},
        {"a mail directory that cannot be written", "mailget", 74,
         [&](scene& s) {
             s.t.write("notadir", "");
             s.f.popacct = "joe@" + pophost;
             s.f.poppass = "pop pass";
             s.f.popplace = s.t.at("notadir");
             return "mailget: Unable to lock " + s.t.at("notadir") + ": Not a directory.\n";
         }},
        {"a time-out", "mailget", 75,
         [&](scene& s) {
             writestack(s.t, "SOCKDELAY=1\n");
             s.f.popacct = "joe@" + silent.hostport();
             s.f.poppass = "pop pass";
             return "mailget: I got the TCP/IP error \"Connection timed out\" from 127.0.0.1 port " +
                    std::to_string(silent.port()) + ".\n";
         }},
        {"a 4xx reply", "mailput", 75,
         [&](scene& s) {
             s.f.smtphost = smtphost;
             s.t.write("q/a.SMT", "later@example.test\nx\nSubject: later\n\nbody\n");
             return refusal("mailput", "MAIL TO: <later@example.test>", "250 OK", "450 4.7.1 *");
         }},
        {"a refused greeting", "mailget", 76,
         [&](scene& s) {
             s.f.popacct = "joe@" + refuser.hostport();
             s.f.poppass = "pop pass";
             return refusal("mailget", "Tried to Open Connection", "+OK POP3 Server Ready", "-ERR go away");
         }},
        {"a wrong password", "mailget", 77,
         [&](scene& s) {
             s.f.popacct = "joe@" + pophost;
             s.f.poppass = "not the pass";
             return refusal("mailget", "PASS <your password>", "+OK Login accepted", "-ERR *");
         }},
        {"POP.CFG missing", "mailput", 78,
         [&](scene& s) {
             return "mailput: Unable to Open POP.CFG: " + s.t.at("POP.CFG") +
                    ": No such file or directory.\n";
         }},
        {"an account without @", "mailget", 78,
         [&](scene& s) {
             s.f.popacct = "joe";
             return std::string("mailget: POPmail account has no @ sign.\n");
         }},
        {"a MAILOPT.CFG that others can change", "mailput", 78,
         [&](scene& s) {
             s.f.smtphost = smtphost;
             s.t.write("MAILOPT.CFG", "SMTP.TLS = off\n", 0666);
             return std::string("mailput: MAILOPT.CFG can be changed by other users*\n");
         }},
        {"askpass without a terminal", "mailget", 78,
         [&](scene& s) {
             s.f.popacct = "joe@" + refuser.hostport();
             s.f.askpass = 1;
             return std::string(
                 "mailget: the password is asked at every run and there is no terminal "
                 "to ask on; give it with POP3.PASSCMD in MAILOPT.CFG, or store it with "
                 "mailsetup.\n");
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scene s;
        std::string want = r.arrange(s);
        if (std::string(r.what) != "POP.CFG missing") writepopcfg(s.t, s.f);
        pipeout got = s.run(r.prog);
        EXPECT_EQ(got.code, r.code) << got.err;
        EXPECT_TRUE(matches(got.err, want)) << got.err << "\nwanted\n" << want;
        EXPECT_EQ(got.out, "");
        expectplain(got);
    }
    EXPECT_EQ(pop.loginlines().size(), 0u);  // the one login tried was refused
    EXPECT_TRUE(refuser.done());
    EXPECT_EQ(refuser.connections(),
              2);  // the refused greeting's and the handshake's; askpass never connected
    EXPECT_TRUE(silent.done());
}

// Runs do not overlap: while a first run holds its directory, a second ends at once with 75 and
// makes no connection; the first goes on to its own end.
TEST(exitrows, asecondrunwhileonerunsendsatonce) {
    for (const char* prog : {"mailget", "mailput"}) {
        SCOPED_TRACE(prog);
        const bool get = std::string(prog) == "mailget";
        scriptsrv srv([](srvconn& c) { c.silence(4000); });
        scene s;
        writestack(s.t, "SOCKDELAY=3\n");
        s.f.popacct = "joe@" + srv.hostport();
        s.f.poppass = "pw";
        s.f.smtphost = srv.hostport();
        writepopcfg(s.t, s.f);
        s.t.write("q/a.SMT", "ok@example.test\nx\n\nbody\n");
        pipeout first;
        std::thread firstrun([&] { first = s.run(prog); });
        clk::time_point end = after(runms);
        while (srv.connections() == 0 && msleft(end) > 0) poll(nullptr, 0, 20);
        ASSERT_EQ(srv.connections(), 1);

        pipeout second = s.run(prog);
        firstrun.join();
        const std::string dir = s.t.at(get ? "in" : "q");
        EXPECT_EQ(second.code, 75);
        EXPECT_EQ(second.err, std::string(prog) + ": another run is using " + dir + ".\n");
        EXPECT_EQ(srv.connections(), 1);
        EXPECT_EQ(first.code, 75);  // its own time-out
        EXPECT_EQ(s.t.mailfiles("q"), std::vector<std::string>{"a.SMT"});
        EXPECT_TRUE(srv.done());
    }
}
