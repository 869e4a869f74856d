// SPDX-License-Identifier: MIT
#include "breakkey.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "pollwait.h"
#include "sysclock.h"
#include "sysio.h"

namespace {

// The signals that end a run: the break key, a polite kill, a lost terminal.
constexpr int endsignals[] = {SIGINT, SIGTERM, SIGHUP};

int wakepipe[2] = {-1, -1};
volatile sig_atomic_t pending = 0;
bool armed = false;
brkfn onbreak = nullptr;
brkfn beforebreak = nullptr;

// Async-signal-safe only: a flag and one byte into the non-blocking pipe, written by the kernel
// call itself and never through the table of sysio, which a test may have replaced.
void catcher(int sig) {
    int saved = errno;
    pending = sig;
    char b = 1;
    ssize_t n = write(wakepipe[1], &b, 1);
    (void)n;
    errno = saved;
}

void drain() {
    char buf[64];
    while (wakepipe[0] >= 0 && sysread(wakepipe[0], buf, sizeof buf) > 0) {}
}

// Without a handler (or when one returns after all) the signal does what it does by default: it
// ends the program.
[[noreturn]] void defbreak(int sig) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::abort();  // not reached: the three signals end a program by default
}

}  // namespace

void brkinit() {
    if (armed) return;
    if (syspipe(wakepipe, O_NONBLOCK | O_CLOEXEC) != 0) wakepipe[0] = wakepipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = catcher;
    sigemptyset(&sa.sa_mask);
    for (int s : endsignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = 0;  // no SA_RESTART: a wait must wake up and look
    for (int s : endsignals) sigaction(s, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
    armed = true;
}

int brkfd() { return wakepipe[0]; }

bool brkpending() { return pending != 0; }

int brksignal() { return pending; }

void brkclear() {
    pending = 0;
    drain();
}

void brkhandler(brkfn fn) { onbreak = fn; }

void brkbefore(brkfn fn) { beforebreak = fn; }

void brkcheck() {
    if (!pending) return;
    int sig = pending;
    drain();
    if (beforebreak) beforebreak();
    if (onbreak) onbreak();
    defbreak(sig);
}

void brkpause(int ms) {
    const deadline end = {nowms() + (ms > 0 ? ms : 0)};
    for (;;) {
        brkcheck();
        if (passed(end)) return;
        bool brk = false;
        (void)pollonce({}, end, brk);
    }
}
