// The password command: the first line of its output, how it ended, the limit and the break key
// ending its whole process group, and long outputs.
//
// The test program makes itself the subreaper of what it starts, so that a member of a group that
// outlives its shell is reaped here, whatever the system's first process does with orphans, and
// "the group is gone" (kill(-group, 0) failing with ESRCH) can be waited for.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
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
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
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

// The choice: the end of the shell is the end of the output. A member left behind that holds the
// pipe open does not hold up the result, and is left alone.
TEST(passcmd, childkeepspipeopen) {
    alarmbound bound;
    outcome o = runcmd("sleep 30 & echo x", 10);
    EXPECT_EQ(o.res, passres::ok);
    EXPECT_EQ(o.text, "x");
    EXPECT_LT(o.ms, 3000);
    EXPECT_FALSE(groupgone(o.group, 100)) << "the background member is left alone";
    kill(-o.group, SIGKILL);
    EXPECT_TRUE(groupgone(o.group));
    // What it writes after the shell has ended is not waited for.
    o = runcmd("(sleep 1; echo late) & printf early", 10);
    EXPECT_EQ(o.res, passres::ok);
    EXPECT_EQ(o.text, "early");
    kill(-o.group, SIGKILL);
    EXPECT_TRUE(groupgone(o.group));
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
