// SPDX-License-Identifier: MIT
// The waits over the one poll: what is there comes before a passed deadline, a deadline never
// ends a wait early, the break key wakes every wait and is acted on (or handed back) at once.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "breakkey.h"
#include "fdhold.h"
#include "pollwait.h"

namespace {

struct pipepair {
    fdhold rd, wr;
};

pipepair makepipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe(fds), 0);
    return {fdhold(fds[0]), fdhold(fds[1])};
}

// Runs body in a child and gives its exit code (-1 when it did not exit by itself within 10 s).
int inchild(void (*body)()) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(99);
    }
    for (int i = 0; i < 1000; ++i) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

TEST(pollwait, readybeforeapasseddeadlineandneverearly) {
    brkinit();
    brkclear();
    pipepair p = makepipe();
    pollfd fd = {p.rd.get(), POLLIN, 0};

    // Nothing there: the wait lasts its whole deadline, then times out.
    std::int64_t from = nowms();
    EXPECT_EQ(pollwait({&fd, 1}, {from + 150}, false), waitres::timeout);
    std::int64_t took = nowms() - from;
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 5000);

    // A byte there and the deadline already gone: the byte is reported.
    ASSERT_EQ(write(p.wr.get(), "x", 1), 1);
    EXPECT_EQ(pollwait({&fd, 1}, {nowms() - 1}, false), waitres::ready);
    EXPECT_TRUE(fd.revents & POLLIN);
}

TEST(pollwait, breakwakesthewaitsandisleftpendingoncancel) {
    brkinit();
    brkclear();
    pipepair p = makepipe();
    pollfd fd = {p.rd.get(), POLLIN, 0};
    raise(SIGINT);
    ASSERT_TRUE(brkpending());

    // One poll: woken by the break key's pipe, nothing on the descriptor.
    bool brk = false;
    EXPECT_EQ(pollonce({&fd, 1}, {nolimit}, brk), 1);
    EXPECT_TRUE(brk);
    EXPECT_EQ(fd.revents, 0);

    // A wait that cancels on a break hands it back, still pending, without a deadline.
    EXPECT_EQ(pollwait({&fd, 1}, {nolimit}, true), waitres::brk);
    EXPECT_TRUE(brkpending());
    brkclear();

    // Without cancel, the break is acted on through the handler at once, from a wait without end
    // and from a pause.
    EXPECT_EQ(inchild([] {
                  brkhandler([] { _exit(7); });
                  pollfd none = {-1, POLLIN, 0};
                  std::thread([] {
                      usleep(50000);
                      kill(getpid(), SIGINT);
                  }).detach();
                  (void)pollwait({&none, 1}, {nolimit}, false);
              }),
              7);
    EXPECT_EQ(inchild([] {
                  brkhandler([] { _exit(8); });
                  raise(SIGINT);
                  brkpause(60000);
              }),
              8);
}

TEST(pollwait, pausesitswholetime) {
    brkinit();
    brkclear();
    std::int64_t from = nowms();
    brkpause(120);
    std::int64_t took = nowms() - from;
    EXPECT_GE(took, 120);
    EXPECT_LT(took, 5000);
    from = nowms();
    brkpause(0);
    EXPECT_LT(nowms() - from, 50);
}
