// SPDX-License-Identifier: MIT
// The plain-text face of mailget and mailput beyond the exit codes (tests/real/exitrows_test.cpp):
// what comes from outside is written with its control bytes as \xNN, --batch on a terminal
// writes no escape code and asks for a password on the terminal without echo, a break ends it
// with 75, bad WATTCP.CFG lines are named with --verbose only, a POP.CFG that others can read is
// warned about, a directory of POP.CFG's that others can write is refused; the run lock is never followed through a symbolic link, and one held by another
// run is named in the window face too.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "netcfg.h"
#include "piperun.h"
#include "ptyterm.h"
#include "popsrv.h"
#include "scriptsrv.h"
#include "smtpsrv.h"
#include "testclock.h"
#include "tmptree.h"

namespace {

constexpr int runms = 20000;  // the longest any one run here may take

struct scene {
    tmptree t;
    cfgfields f;
    explicit scene(const std::string& host) {
        t.mkdir("in");
        t.mkdir("q");
        f.popacct = "joe@" + host;
        f.poppass = "pw";
        f.popplace = t.at("in");
        f.smtphost = host;
        f.smtpfiles = t.at("q");
        writestack(t);
    }
    // prog as cron starts it: env -i PATH=/usr/bin:/bin, the settings directory by --config.
    pipeout cron(const std::string& prog, std::vector<std::string> args = {}) {
        pipeopts o;
        o.prog = "/usr/bin/env";
        o.args = {"-i", "PATH=/usr/bin:/bin", binpath(prog), "--config", t.path()};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.cwd = t.path();
        return piperun(o, runms);
    }
    pipeout run(const std::string& prog, std::vector<std::string> args = {}) {
        return piperun(progpipe(t, prog, std::move(args)), runms);
    }
};

}  // namespace

// Control bytes and the backslash from outside, in a server's reply and in a queued file's name,
// are written as \xNN: nothing from outside can move the cursor or forge a line of its own.
TEST(plainface, controlbytesfromoutsideescaped) {
    scriptsrv srv(
        popserve(popgreeting("-ERR a\x01"
                             "b\x7f\\c\x1b[2J")));
    scene s(srv.hostport());
    writepopcfg(s.t, s.f);
    pipeout g = s.run("mailget");
    EXPECT_EQ(g.code, 76);
    EXPECT_EQ(g.err,
              "mailget: The remote POP server is having problems understanding me: I sent "
              "\"Tried to Open Connection\", I should have received a reply like \"+OK POP3 "
              "Server Ready\", instead I received \"-ERR a\\x01b\\x7f\\x5cc\\x1b[2J\".\n");

    // In the UTF-8 locale the runs have: 0x9B (CSI on a terminal that reads 8-bit controls), the
    // C1 control U+0085 and a byte that is not UTF-8 as \xNN, an e acute as it is.
    scriptsrv eight(
        popserve(popgreeting("-ERR a\x9b"
                             "1mb\xc2\x85"
                             "c\xc3\xa9\xff")));
    scene e(eight.hostport());
    writepopcfg(e.t, e.f);
    g = e.run("mailget");
    EXPECT_EQ(g.code, 76);
    EXPECT_NE(g.err.find("instead I received \"-ERR a\\x9b1mb\\xc2\\x85c\xc3\xa9\\xff\".\n"),
              std::string::npos)
        << g.err;

    scriptsrv smtp(smtpserve({}));
    scene q(smtp.hostport());
    writepopcfg(q.t, q.f);
    q.t.write("q/a\nmailput: forged\x1b[1m.SMT", "");
    pipeout p = q.run("mailput", {"--verbose"});
    EXPECT_EQ(p.code, 65);
    const std::string shown = q.t.at("q") + "/a\\x0amailput: forged\\x1b[1m.SMT";
    EXPECT_EQ(p.err, "mailput: " + shown + " is empty.\nmailput: Returning Mail to You.\n");
    EXPECT_NE(p.out.find("\nSending a\\x0amailput: forged\\x1b[1m.SMT...\n"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("\n0 files sent, 1 returned, 0 kept\n"), std::string::npos) << p.out;
    EXPECT_TRUE(smtp.done());
}

// --batch on a terminal: the password asked on the terminal without echo, no escape code, no key
// waited for; a break (Ctrl-C or SIGTERM) ends the run with 75.
TEST(plainface, batchonaterminal) {
    scriptsrv srv(popserve(emptymailbox()));
    scene s(srv.hostport());
    s.f.askpass = 1;
    writepopcfg(s.t, s.f);
    termopts o = progopts(s.t, "mailget");
    o.args = {"--batch"};
    {
        termrun t(o);
        ASSERT_TRUE(t.waittext("Account Password: ")) << t.screen();
        EXPECT_EQ(srv.connections(), 0);
        t.send("typed pw\r");
        EXPECT_EQ(t.waitexit(runms), 0) << t.screen();
        EXPECT_TRUE(t.termrestored());
        EXPECT_EQ(t.output().find("typed"), std::string::npos);
        EXPECT_EQ(t.output().find('\x1b'), std::string::npos) << t.output();
        EXPECT_EQ(t.output().find("NO NEW MAIL"), std::string::npos);  // not --verbose
    }
    EXPECT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), "USER joe\r\nPASS typed pw\r\nSTAT\r\nQUIT\r\n");

    // A break at the password prompt gives the echo back; one in a network wait resets.
    scriptsrv mute([](srvconn& c) { c.silence(3000); });
    for (int sig : {SIGINT, SIGTERM}) {
        for (bool prompt : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (prompt ? " at the prompt" : " in a wait"));
            scene w(mute.hostport());
            w.f.askpass = prompt ? 1 : 0;
            writestack(w.t, "SOCKDELAY=30\n");
            writepopcfg(w.t, w.f);
            termopts wo = progopts(w.t, "mailget");
            wo.args = {"--batch"};
            termrun t(wo);
            if (prompt) ASSERT_TRUE(t.waittext("Account Password: ")) << t.screen();
            else {
                clk::time_point end = after(runms);
                while (mute.connections() == 0 && msleft(end) > 0) t.settle(20);
            }
            t.settle(100);
            kill(t.pid(), sig);
            EXPECT_EQ(t.waitexit(runms), 75) << t.screen();
            EXPECT_TRUE(t.termrestored());
            EXPECT_EQ(t.output().find('\x1b'), std::string::npos) << t.output();
        }
    }
    EXPECT_TRUE(mute.done(8000));
}

// The bad lines of WATTCP.CFG and of a file it includes are named with --verbose, by file and
// line; without it they are passed over without a word.
TEST(plainface, badsettinglineswithverbose) {
    scriptsrv srv(popserve(emptymailbox()));
    for (bool verbose : {false, true}) {
        scene s(srv.hostport());
        writepopcfg(s.t, s.f);
        s.t.write("more.cfg", "DOMAINTO = soon\n");
        s.t.write("WATTCP.CFG",
                  "NAMESERVER=127.0.0.1\n# a comment\nSOCKDELAY = 5\nnot a setting\n"
                  "SOCKDELAY=-1\nNAMESERVER=nowhere\nMYIP=10.0.0.1\nINCLUDE=" +
                      s.t.at("more.cfg") + "\n");
        pipeout r = s.run("mailget", {verbose ? "--verbose" : "--batch"});
        EXPECT_EQ(r.code, 0) << r.err;
        const std::string cfg = s.t.at("WATTCP.CFG");
        EXPECT_EQ(r.err, !verbose ? ""
                                  : "mailget: a bad line in " + cfg +
                                        ":4 was passed over\n"
                                        "mailget: a bad line in " +
                                        cfg +
                                        ":5 was passed over\n"
                                        "mailget: a bad line in " +
                                        cfg +
                                        ":6 was passed over\n"
                                        "mailget: a bad line in " +
                                        cfg +
                                        ":7 was passed over\n"  // MYIP: a key the stack does not know
                                        "mailget: a bad line in " +
                                        s.t.at("more.cfg") + ":1 was passed over\n");
    }
    EXPECT_TRUE(srv.done());
}

// A POP.CFG that holds a password and that group or others can read is warned about once, and the
// run goes on; one that holds none, or asks for it, is not.
TEST(plainface, popcfgthatotherscanread) {
    scriptsrv srv(popserve(emptymailbox()));
    struct cs {
        const char* prog;
        int mode;
        bool stored;
        bool warned;
    };
    const cs cases[] = {
        {"mailget", 0644, true, true}, {"mailget", 0640, true, true},   {"mailget", 0600, true, false},
        {"mailput", 0604, true, true}, {"mailput", 0644, false, false},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(std::string(c.prog) + " " + std::to_string(c.mode));
        scene s("127.0.0.1:" + std::to_string(closedport()));
        if (std::string(c.prog) == "mailget") s.f.popacct = "joe@" + srv.hostport();
        if (!c.stored) s.f.poppass = "";
        writepopcfg(s.t, s.f, c.mode);
        s.t.write("q/a.SMT", "ok@example.test\nx\n\nbody\n");  // mailput connects only for a file
        pipeout r = s.run(c.prog);
        std::string warning = std::string(c.prog) + ": POP.CFG can be read by other users.\n";
        EXPECT_EQ(r.err.find(warning) == 0, c.warned) << r.err;
        EXPECT_EQ(r.err.find(warning, 1), std::string::npos) << r.err;  // once
        // The run went on: mailget to its end, mailput to the closed port.
        EXPECT_EQ(r.code, std::string(c.prog) == "mailget" ? 0 : 69) << r.err;
    }
    // The window face shows it in a warning that waits for a key, and goes on.
    scene s(srv.hostport());
    writepopcfg(s.t, s.f, 0644);
    termrun t(progopts(s.t, "mailget"));
    ASSERT_TRUE(t.waittext("POP.CFG can be read by other users")) << t.screen();
    EXPECT_TRUE(t.waittext("Press any key to continue.")) << t.screen();
    t.send("x");
    ASSERT_TRUE(t.waittext("NO NEW MAIL!!!")) << t.screen();
    t.send("x");
    EXPECT_EQ(t.waitexit(runms), 0) << t.screen();
    EXPECT_TRUE(srv.done());
}

// POP.CFG's directory that group or others may write (without the sticky bit): MAILOPT.CFG could
// be removed or put there by someone else, so mailget and mailput refuse to run, before any
// connection, whether the file is there or not. mailsetup, which never reads it, goes on.
TEST(plainface, popcfgdirectorythatotherscanwrite) {
    scriptsrv srv(popserve(emptymailbox()));
    struct cs {
        const char* prog;
        int mode;
        bool optfile;  // MAILOPT.CFG is there, as only its owner may change it
        int code;
    };
    const cs cases[] = {
        {"mailget", 0775, false, 78}, {"mailput", 0757, true, 78},   {"mailget", 0757, true, 78},
        {"mailget", 01777, true, 0},  {"mailsetup", 0777, false, 0},
    };
    for (const cs& c : cases) {
        char what[40];
        std::snprintf(what, sizeof what, "%s %04o", c.prog, c.mode);
        SCOPED_TRACE(what);
        scene s(srv.hostport());
        writepopcfg(s.t, s.f);
        if (c.optfile) s.t.write("MAILOPT.CFG", "POP3.CAPA = off\n", 0600);
        ASSERT_EQ(chmod(s.t.path().c_str(), static_cast<mode_t>(c.mode)), 0);
        int before = srv.connections();
        const std::string prog = c.prog;
        pipeout r = s.run(
            prog, prog == "mailsetup" ? std::vector<std::string>{"--show"} : std::vector<std::string>{});
        (void)chmod(s.t.path().c_str(), 0755);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code == 78) {
            EXPECT_EQ(r.err, prog + ": MAILOPT.CFG can be replaced by other users.\n");
            EXPECT_EQ(srv.connections(), before);
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
    EXPECT_TRUE(srv.done());
}

// The lock file is opened only as a file of its own: a symbolic link in its place (to a file the
// user cares about) ends the run with 74 and leaves the target as it was.
TEST(plainface, locknotfollowed) {
    scriptsrv srv(popserve(emptymailbox()));
    scene s(srv.hostport());
    writepopcfg(s.t, s.f);
    s.t.write("precious", "keep me\n", 0644);
    ASSERT_EQ(symlink(s.t.at("precious").c_str(), s.t.at("in/.mailget.lock").c_str()), 0);
    pipeout r = s.run("mailget");
    EXPECT_EQ(r.code, 74);
    EXPECT_EQ(r.err, "mailget: Unable to lock " + s.t.at("in") + ": Too many levels of symbolic links.\n");
    EXPECT_EQ(s.t.read("precious"), "keep me\n");
    EXPECT_EQ(srv.connections(), 0);

    // A lock left by an earlier run is simply taken again, and matches none of the program's files.
    ASSERT_EQ(unlink(s.t.at("in/.mailget.lock").c_str()), 0);
    pipeout again = s.run("mailget");
    EXPECT_EQ(again.code, 0) << again.err;
    pipeout third = s.run("mailget");
    EXPECT_EQ(third.code, 0) << third.err;
    struct stat st {};
    ASSERT_EQ(lstat(s.t.at("in/.mailget.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(s.t.mailfiles("in"), std::vector<std::string>{});
    EXPECT_TRUE(srv.done());
}

// The window face names a lock held by another run in a warning that waits for a key, then ends
// with 75 before any connection.
TEST(plainface, lockheldinthewindowface) {
    scriptsrv srv(popserve(emptymailbox()));
    scene s(srv.hostport());
    writepopcfg(s.t, s.f);
    int held = open(s.t.at("in/.mailget.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);  // as a first run holds it
    termrun t(progopts(s.t, "mailget"));
    ASSERT_TRUE(t.waittext("another run is using " + s.t.at("in").substr(0, 20))) << t.screen();
    t.send("x");
    EXPECT_EQ(t.waitexit(runms), 75) << t.screen();
    EXPECT_TRUE(t.termrestored());
    EXPECT_EQ(srv.connections(), 0);
    close(held);
}

// As cron runs them, with nothing but PATH and no terminal: an empty queue says nothing and
// connects nowhere; each failure is one line that names what failed and the system's reason; a
// bad option is named, and a second line points to --help.
TEST(plainface, cronlines) {
    scriptsrv srv(popserve(emptymailbox()));  // the one server named; no row may connect to it
    const int closed = closedport();
    struct row {
        const char* what;
        const char* prog;
        std::vector<std::string> args;
        int code;
        std::function<std::string(scene&)> arrange;  // the scene; the expected standard error
    };
    const row rows[] = {
        {"an empty queue", "mailput", {}, 0, [](scene&) { return std::string(); }},
        {"an empty queue, --batch", "mailput", {"--batch"}, 0, [](scene&) { return std::string(); }},
        {"POP.CFG missing",
         "mailget",
         {},
         78,
         [](scene& s) {
             unlink(s.t.at("POP.CFG").c_str());
             return "mailget: Unable to Open POP.CFG: " + s.t.at("POP.CFG") +
                    ": No such file or directory.\n";
         }},
        {"POP.CFG a directory",
         "mailput",
         {},
         78,
         [](scene& s) {
             unlink(s.t.at("POP.CFG").c_str());
             s.t.mkdir("POP.CFG");
             return "mailput: Unable to Open POP.CFG: " + s.t.at("POP.CFG") + ": Is a directory.\n";
         }},
        {"a missing directory",
         "mailget",
         {},
         74,
         [](scene& s) {
             s.f.popplace = s.t.at("gone");
             writepopcfg(s.t, s.f);
             return "mailget: Unable to lock " + s.t.at("gone") + ": No such file or directory.\n";
         }},
        {"a refused connection",
         "mailput",
         {},
         69,
         [&](scene& s) {
             s.f.smtphost = "127.0.0.1:" + std::to_string(closed);
             writepopcfg(s.t, s.f);
             s.t.write("q/a.SMT", "ok@example.test\nx\n\nbody\n");
             return "mailput: I got the TCP/IP error \"Remote reset connection\" from 127.0.0.1 port " +
                    std::to_string(closed) + ": Connection refused.\n";
         }},
        {"a trace file that cannot be made",
         "mailget",
         {},
         3,
         [](scene& s) {
             writestack(s.t, "DEBUG.PROTO=1\nDEBUG.FILE=" + s.t.at("gone/trace") + "\n");
             return "mailget: ERROR:unable to open debug file! " + s.t.at("gone/trace") +
                    ": No such file or directory.\n";
         }},
        {"a bad option",
         "mailget",
         {"--bacth"},
         64,
         [](scene&) {
             return std::string("mailget: unknown option '--bacth'\nTry 'mailget --help' for the usage.\n");
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scene s(srv.hostport());
        writepopcfg(s.t, s.f);
        std::string want = r.arrange(s);
        pipeout got = s.cron(r.prog, r.args);
        EXPECT_EQ(got.code, r.code) << got.err;
        EXPECT_EQ(got.err, want);
        EXPECT_EQ(got.out, "");
    }
    EXPECT_EQ(srv.connections(), 0);
}

// --verbose after a failed run: no "DONE!!!", and the summary says that the run failed and why;
// mailput's counts the files kept in the queue.
TEST(plainface, verbosesummaryofafailedrun) {
    popscript refused;
    refused.passreply = "-ERR no";
    scriptsrv pop(popserve(refused));
    smtpscript later;
    later.replies = {{{"RCPT", 1}, "450 later"}, {{"RCPT", 2}, "450 later"}};
    scriptsrv smtp(smtpserve(later));
    scene s(pop.hostport());
    s.f.smtphost = smtp.hostport();
    writepopcfg(s.t, s.f);
    s.t.write("q/a.SMT", "ok@example.test\nx\n\nbody\n");
    s.t.write("q/b.SMT", "ok@example.test\nx\n\nbody\n");

    pipeout g = s.cron("mailget", {"--verbose"});
    EXPECT_EQ(g.code, 77) << g.err;
    EXPECT_EQ(g.out,
              "Getting Configuration...\nOpening Connection...\nLogging In...\nClosing Connection...\n"
              "0 messages stored in " +
                  s.t.at("in") + "; the run failed: the login was refused (exit code 77)\n");

    pipeout p = s.cron("mailput", {"--verbose"});
    EXPECT_EQ(p.code, 75) << p.err;
    EXPECT_EQ(p.out.find("DONE!!!"), std::string::npos) << p.out;
    const std::string summary =
        "\n0 files sent, 0 returned, 2 kept; the run failed: a temporary failure (exit code 75)\n";
    EXPECT_TRUE(p.out.ends_with(summary)) << p.out;
    EXPECT_TRUE(pop.done());
    EXPECT_TRUE(smtp.done());
}
