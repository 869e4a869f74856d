// SPDX-License-Identifier: MIT
// The password command: the first line of its output, how it ended, the limit and the break key
// ending its whole process group, and long outputs.
//
// The test program makes itself the subreaper of what it starts, so that a member of a group that
// outlives a time-out is reaped here, whatever the system's first process does with orphans, and
// "the group is gone" (kill(-group, 0) failing with ESRCH) can be waited for. passrun gives that
// setting back as it found it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "alarmbound.h"
#include "breakkey.h"
#include "passcmd.h"
#include "sysclock.h"

namespace {

struct outcome {
    passres res;
    std::string text;
    pid_t group;
    std::int64_t ms;  // how long the run took
    bool wiped;       // for an outcome other than ok: nothing is left in the buffer
};

outcome runcmd(const char* cmd, int secs = 10) {
    static const int subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1);
    (void)subreaper;
    auto out = std::make_unique<passout>();
    std::fill(std::begin(out->text), std::end(out->text), 'x');
    std::int64_t start = nowms();
    passres r = passrun(cmd, secs, *out);
    outcome o{r, std::string(out->text, out->len), out->group, nowms() - start, true};
    if (r == passres::ok) {
        EXPECT_EQ(out->text[out->len], '\0');
        EXPECT_TRUE(std::all_of(out->text + out->len, std::end(out->text), [](char c) { return c == 0; }))
            << "the rest of the buffer is not wiped";
    } else {
        o.wiped = out->len == 0 &&
                  std::all_of(std::begin(out->text), std::end(out->text), [](char c) { return c == 0; });
    }
    passwipe(*out);
    return o;
}

// Waits at most ms for every member of group to be gone, reaping what was left to this program.
bool groupgone(pid_t group, int ms = 5000) {
    if (group <= 0) return false;
    std::int64_t until = nowms() + ms;
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        if (kill(-group, 0) != 0 && errno == ESRCH) return true;
        if (nowms() >= until) return false;
        usleep(10 * 1000);
    }
}

std::int64_t cpums() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

TEST(passcmd, firstline) {
    alarmbound bound;
    outcome o = runcmd("echo secret");
    EXPECT_EQ(o.res, passres::ok);
    EXPECT_EQ(o.text, "secret");
    EXPECT_GT(o.group, 0);
    EXPECT_TRUE(groupgone(o.group));
    o = runcmd("printf 'a\\r\\nb'");
    EXPECT_EQ(o.res, passres::ok);
    EXPECT_EQ(o.text, "a");
    o = runcmd("printf 'first\\nsecond\\n'");
    EXPECT_EQ(o.text, "first");
    o = runcmd("printf 'no line end'");
    EXPECT_EQ(o.res, passres::ok);
    EXPECT_EQ(o.text, "no line end");
    o = runcmd("printf 'a\\rb\\n'");  // only CR LF and LF end the line
    EXPECT_EQ(o.text, "a\rb");
    o = runcmd("printf ' spaced \\n'");  // the line as it stands
    EXPECT_EQ(o.text, " spaced ");
}

TEST(passcmd, standarderrorisnotoutput) {
    alarmbound bound;
    outcome o = runcmd("echo 'to the terminal' >&2; echo tok");
    EXPECT_EQ(o.res, passres::ok);
    EXPECT_EQ(o.text, "tok");
}

TEST(passcmd, failed) {
    alarmbound bound;
    outcome o = runcmd("exit 3");
    EXPECT_EQ(o.res, passres::failed);
    o = runcmd("echo secret; exit 1");
    EXPECT_EQ(o.res, passres::failed);
    EXPECT_TRUE(o.wiped);
    o = runcmd("echo secret; kill -9 $$");
    EXPECT_EQ(o.res, passres::failed);
    EXPECT_TRUE(o.wiped);
    o = runcmd("/nonexistent/command");
    EXPECT_EQ(o.res, passres::failed);
    EXPECT_EQ(runcmd(nullptr).res, passres::failed);
}

TEST(passcmd, empty) {
    alarmbound bound;
    EXPECT_EQ(runcmd("true").res, passres::empty);
    EXPECT_EQ(runcmd("").res, passres::empty);
    EXPECT_EQ(runcmd("echo").res, passres::empty);
    EXPECT_EQ(runcmd("printf '\\r\\n'").res, passres::empty);
    outcome o = runcmd("printf '\\nsecond line\\n'");
    EXPECT_EQ(o.res, passres::empty);
    EXPECT_TRUE(o.wiped);
}

// The command runs in a group of its own, named by the shell's pid.
TEST(passcmd, groupofitsown) {
    alarmbound bound;
    outcome o = runcmd("cut -d' ' -f5 /proc/self/stat");
    ASSERT_EQ(o.res, passres::ok);
    EXPECT_EQ(o.text, std::to_string(o.group));
    EXPECT_NE(o.group, getpgrp());
}

// What this program catches or ignores (brkinit ignores SIGPIPE) is the command's by default.
TEST(passcmd, signalsbydefault) {
    alarmbound bound;
    brkinit();
    outcome o = runcmd("grep SigIgn /proc/self/status");
    ASSERT_EQ(o.res, passres::ok);
    ASSERT_EQ(o.text.rfind("SigIgn:\t", 0), 0u) << o.text;
    unsigned long long ignored = std::stoull(o.text.substr(8), nullptr, 16);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        EXPECT_EQ(ignored >> (sig - 1) & 1, 0u) << "signal " << sig << " ignored in the command";
    struct sigaction here {};
    sigaction(SIGPIPE, nullptr, &here);
    EXPECT_EQ(here.sa_handler, SIG_IGN);  // but here it is
}

TEST(passcmd, timedoutgroupgone) {
    alarmbound bound;
    outcome o = runcmd("sleep 30", 1);
    EXPECT_EQ(o.res, passres::timedout);
    EXPECT_GE(o.ms, 1000);
    EXPECT_LT(o.ms, 3000);
    EXPECT_TRUE(groupgone(o.group));
    // A group that is gone at SIGTERM is not waited on for the rest of the second.
    o = runcmd("exec sleep 30", 1);
    EXPECT_EQ(o.res, passres::timedout);
    EXPECT_LT(o.ms, 1500);
    EXPECT_TRUE(groupgone(o.group));
    // Several members, one started in the background.
    o = runcmd("sleep 30 & sleep 30; echo late", 1);
    EXPECT_EQ(o.res, passres::timedout);
    EXPECT_LT(o.ms, 3000);
    EXPECT_TRUE(groupgone(o.group));
}

// A group that ignores SIGTERM gets SIGKILL 1 s later.
TEST(passcmd, sigkillafterasecond) {
    alarmbound bound;
    outcome o = runcmd("trap '' TERM; sleep 30; echo late", 1);
    EXPECT_EQ(o.res, passres::timedout);
    EXPECT_GE(o.ms, 2000);
    EXPECT_LT(o.ms, 4000);
    EXPECT_TRUE(groupgone(o.group));
}

// A member left behind that ignores SIGTERM; the shell ends once it does.
const char* const deafmember =
    "f=/tmp/qmdeaf.$$; (trap '' TERM; : >$f; exec sleep 30) & "
    "n=0; while [ ! -e $f ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n+1)); done; rm -f $f; echo x";

// The end of the shell is the end of the output, judged by the shell's exit status; what the
// command left in its group is ended then (SIGTERM, SIGKILL a second later for a member that
// ignores it) and reaped here: the group is gone when passrun returns. Members that end on
// SIGTERM are not waited on for the rest of the second.
TEST(passcmd, childrenleftbehindended) {
    alarmbound bound;
    struct row {
        const char* cmd;
        passres res;
        const char* text;
        std::int64_t minms, maxms;
    } rows[] = {
        {"sleep 30 & echo x", passres::ok, "x", 0, 800},
        {"sleep 30 & true", passres::empty, "", 0, 800},
        {"sleep 30 & exit 3", passres::failed, "", 0, 800},
        {"sh -c 'sleep 30; echo late' & sleep 30 & echo x", passres::ok, "x", 0, 800},
        {"(sleep 1; echo late) & printf early", passres::ok, "early", 0, 800},
        {deafmember, passres::ok, "x", 1000, 3000},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.cmd);
        outcome o = runcmd(c.cmd, 10);
        EXPECT_EQ(o.res, c.res);
        EXPECT_EQ(o.text, c.text);
        EXPECT_GE(o.ms, c.minms);
        EXPECT_LT(o.ms, c.maxms);
        EXPECT_EQ(kill(-o.group, 0), -1) << "a member of the group is left";
        EXPECT_EQ(errno, ESRCH);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left unreaped";
    }
}

// The wait for the group sleeps in the kernel: a member that ignores SIGTERM is waited on for a
// second with a few wakes at most, not one every few milliseconds.
TEST(passcmd, groupwaitsleeps) {
    alarmbound bound;
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    outcome o = runcmd(deafmember, 10);
    getrusage(RUSAGE_THREAD, &after);
    EXPECT_EQ(o.text, "x");
    EXPECT_GE(o.ms, 1000);
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 12);
}

TEST(passcmd, longoutput) {
    alarmbound bound;
    outcome o = runcmd("head -c 10000 /dev/zero | tr '\\0' a; echo; echo second line");
    EXPECT_EQ(o.res, passres::ok);
    EXPECT_EQ(o.text, std::string(10000, 'a'));
    // The longest line, with CR LF and with LF; one more is too long.
    o = runcmd("head -c 16384 /dev/zero | tr '\\0' b; printf '\\r\\n'");
    EXPECT_EQ(o.res, passres::ok);
    EXPECT_EQ(o.text, std::string(passoutmax, 'b'));
    o = runcmd("head -c 16384 /dev/zero | tr '\\0' b; echo");
    EXPECT_EQ(o.text.size(), passoutmax);
    o = runcmd("head -c 16384 /dev/zero | tr '\\0' b");
    EXPECT_EQ(o.text.size(), passoutmax);
    o = runcmd("head -c 16385 /dev/zero | tr '\\0' b; echo");
    EXPECT_EQ(o.res, passres::failed);
    EXPECT_TRUE(o.wiped);
    o = runcmd("head -c 16385 /dev/zero | tr '\\0' b");
    EXPECT_EQ(o.res, passres::failed);
    o = runcmd("head -c 20000 /dev/zero | tr '\\0' c");
    EXPECT_EQ(o.res, passres::failed);
    EXPECT_TRUE(o.wiped);
    // A short first line and much more after it: the line counts, the rest is read and dropped.
    o = runcmd("echo tok; head -c 1000000 /dev/zero");
    EXPECT_EQ(o.res, passres::ok);
    EXPECT_EQ(o.text, "tok");
    // Output without end and without a line end: failed at once, the group ended.
    o = runcmd("cat /dev/zero", 10);
    EXPECT_EQ(o.res, passres::failed);
    EXPECT_LT(o.ms, 3000);
    EXPECT_TRUE(groupgone(o.group));
}

// The break key (SIGINT through brkinit's handler) while the command runs.
TEST(passcmd, breakendsgroup) {
    alarmbound bound;
    brkinit();
    brkclear();
    std::thread raiser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(getpid(), SIGINT);
    });
    outcome o = runcmd("sleep 30 & sleep 30", 15);
    raiser.join();
    EXPECT_TRUE(brkpending());
    EXPECT_EQ(o.res, passres::broken);
    EXPECT_GE(o.ms, 250);
    EXPECT_LT(o.ms, 3000);
    EXPECT_TRUE(groupgone(o.group));
    // A break pending before: nothing is started.
    o = runcmd("echo never");
    EXPECT_EQ(o.res, passres::broken);
    EXPECT_EQ(o.group, 0);
    brkclear();
    EXPECT_EQ(runcmd("echo again").text, "again");
}

// The wait sleeps in poll: a command that takes a while costs next to no CPU time here.
TEST(passcmd, nobusywait) {
    alarmbound bound;
    std::int64_t before = cpums();
    outcome o = runcmd("sleep 1; echo done", 10);
    std::int64_t used = cpums() - before;
    EXPECT_EQ(o.text, "done");
    EXPECT_GE(o.ms, 1000);
    EXPECT_LT(used, 100);
}

// A run with a pseudo-terminal as the controlling terminal and standard input of a child of the
// test: the parent writes input once the master has shown prompt (or at once), and reads what the
// child reports through a pipe.
struct ptyoutcome {
    passres res = passres::failed;
    std::string text;
    bool fgback = false;     // afterwards the child's group is the terminal's foreground group again
    bool groupgone = false;  // for an outcome other than ok: the command's group is gone
    bool done = false;       // the child reported within the bound
};

ptyoutcome runinpty(const char* cmd, int secs, bool terminal, const char* prompt, const char* input) {
    ptyoutcome o;
    int rep[2];
    if (pipe(rep) != 0) return o;
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) return o;
    if (child == 0) {
        close(rep[0]);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        auto out = std::make_unique<passout>();
        passres r = passrun(cmd, secs, *out, terminal);
        int fg = tcgetpgrp(STDIN_FILENO) == getpgrp() ? 1 : 0;
        int gone = r == passres::ok || groupgone(out->group, 3000) ? 1 : 0;
        char head[32];
        int n = std::snprintf(head, sizeof head, "%d %d %d ", static_cast<int>(r), fg, gone);
        (void)!write(rep[1], head, static_cast<std::size_t>(n));
        (void)!write(rep[1], out->text, out->len);
        _exit(0);
    }
    close(rep[1]);
    std::string screen, report;
    bool sent = input == nullptr;
    std::int64_t until = nowms() + 15000;
    bool repopen = true;
    while (repopen && nowms() < until) {
        if (!sent && (!prompt || screen.find(prompt) != std::string::npos)) {
            (void)!write(master, input, std::strlen(input));
            sent = true;
        }
        pollfd p[2] = {{master, POLLIN, 0}, {rep[0], POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        char buf[512];
        if (p[0].revents) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
        }
        if (p[1].revents) {
            ssize_t n = read(rep[0], buf, sizeof buf);
            if (n > 0) report.append(buf, static_cast<std::size_t>(n));
            else repopen = false;
        }
    }
    if (repopen) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(rep[0]);
    close(master);
    int res = -1, fg = 0, gone = 0, used = 0;
    if (!repopen && std::sscanf(report.c_str(), "%d %d %d %n", &res, &fg, &gone, &used) >= 3) {
        o.done = true;
        o.res = static_cast<passres>(res);
        o.fgback = fg == 1;
        o.groupgone = gone == 1;
        o.text = report.substr(static_cast<std::size_t>(used));
    }
    return o;
}

// With terminal true the command may read the terminal; without it, it is stopped until the limit.
TEST(passcmd, asksontheterminal) {
    ptyoutcome o =
        runinpty("printf 'Password: ' >&2; read -r pw; echo \"got $pw\"", 10, true, "Password: ", "s3cret\n");
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.res, passres::ok);
    EXPECT_EQ(o.text, "got s3cret");
    EXPECT_TRUE(o.fgback);
    o = runinpty("read -r pw; echo \"got $pw\"", 1, false, nullptr, "s3cret\n");
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.res, passres::timedout);
    EXPECT_TRUE(o.fgback);
    EXPECT_TRUE(o.groupgone);
}

// With the terminal handed over, the break key reaches the command's group: broken. The last
// process says it is ready just before it waits (a ^C while the shell forks can be lost in dash).
TEST(passcmd, breakkeyontheterminal) {
    ptyoutcome o =
        runinpty("sleep 30 & exec sh -c 'echo ready >&2; exec sleep 30'", 10, true, "ready", "\x03");
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.res, passres::broken);
    EXPECT_TRUE(o.fgback);
    EXPECT_TRUE(o.groupgone);
}

TEST(passcmd, limitandwipe) {
    EXPECT_EQ(passlimit(0), 30);
    EXPECT_EQ(passlimit(7), 7);
    auto out = std::make_unique<passout>();
    std::fill(std::begin(out->text), std::end(out->text), 's');
    out->len = 5;
    passwipe(*out);
    EXPECT_EQ(out->len, 0u);
    EXPECT_TRUE(std::all_of(std::begin(out->text), std::end(out->text), [](char c) { return c == 0; }));
}

}  // namespace
