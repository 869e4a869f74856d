// SPDX-License-Identifier: MIT
#include "passcmd.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <termios.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "breakkey.h"
#include "fdhold.h"
#include "sockio.h"
#include "sysclock.h"
#include "sysio.h"

extern char** environ;

namespace {

constexpr std::size_t keepmax = passoutmax + 2;  // the longest line and its CR LF
constexpr int gracems = 1000;                    // from SIGTERM to SIGKILL, and after SIGKILL
constexpr int readsperwake = 16;                 // reads of one wake, so the deadline is looked at
constexpr int drainreads = 64;                   // reads once the shell is gone: more than a pipe holds

// While a run lasts, this program is the subreaper of what the command starts, so that a member
// the shell leaves behind becomes its child, to be reaped and waited for; SIGCHLD is blocked, for
// sigtimedwait, and by default, since an ignored SIGCHLD has the kernel reap children unseen and
// send no signal. All three are given back as they were.
struct childwatch {
    int reaper = 0;
    bool reaperset = false;
    struct sigaction oldact {};
    sigset_t oldmask{};

    childwatch() {
        (void)prctl(PR_GET_CHILD_SUBREAPER, &reaper);
        reaperset = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        (void)sigaction(SIGCHLD, &dfl, &oldact);
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, &oldmask);
    }
    ~childwatch() {
        (void)sigaction(SIGCHLD, &oldact, nullptr);
        pthread_sigmask(SIG_SETMASK, &oldmask, nullptr);
        if (reaperset) (void)prctl(PR_SET_CHILD_SUBREAPER, reaper);
    }
    childwatch(const childwatch&) = delete;
    childwatch& operator=(const childwatch&) = delete;
};

// One run: the shell, its pidfd, the read end of the pipe, and what was read.
struct run {
    passout& out;
    pid_t pid = -1;
    fdhold pidfd;
    fdhold rd;
    bool exited = false;   // the shell is reaped
    int status = 0;        // its wait status, once exited
    bool eof = false;      // no writer is left on the pipe
    std::size_t have = 0;  // bytes in out.text
    bool lined = false;    // a line end has come; what follows is read and dropped
    std::size_t linelen = 0;
    bool toolong = false;  // the first line goes on past passoutmax
    char scratch[4096];    // what is dropped; may hold a secret, wiped at the end

    explicit run(passout& o) : out(o) {}
    ~run() { explicit_bzero(scratch, sizeof scratch); }
};

pid_t spawnshell(const char* cmd, int wr, int tty) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    if (posix_spawn_file_actions_init(&fa) != 0) return -1;
    if (posix_spawnattr_init(&at) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return -1;
    }
    // The pipe's ends are close-on-exec; the copy on 1 is not.
    int rc = posix_spawn_file_actions_adddup2(&fa, wr, STDOUT_FILENO);
    // The child makes its new group the terminal's foreground group before the shell starts.
    if (rc == 0 && tty >= 0) rc = posix_spawn_file_actions_addtcsetpgrp_np(&fa, tty);
    // The signals this program catches or ignores are the command's to have as by default, and
    // none is blocked.
    sigset_t def;
    sigemptyset(&def);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD}) sigaddset(&def, s);
    sigset_t none;
    sigemptyset(&none);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&at,
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&at, 0);  // a group of its own, named by its pid
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&at, &def);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&at, &none);
    pid_t pid = -1;
    if (rc == 0) {
        char sh[] = "sh";
        char dashc[] = "-c";
        char* argv[] = {sh, dashc, const_cast<char*>(cmd), nullptr};
        if (posix_spawn(&pid, "/bin/sh", &fa, &at, argv, environ) != 0) pid = -1;
    }
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Reaps the shell when it has ended (or, with block, once it ends).
void reap(run& r, bool block) {
    if (r.exited) return;
    for (;;) {
        int st = 0;
        pid_t w = waitpid(r.pid, &st, block ? 0 : WNOHANG);
        if (w == r.pid) {
            r.status = st;
            r.exited = true;
            return;
        }
        if (w == 0) return;
        if (errno == EINTR) continue;
        // ECHILD: someone else reaped it (SIGCHLD ignored): gone, its outcome unknown.
        r.status = W_EXITCODE(127, 0);
        r.exited = true;
        return;
    }
}

// Reads what the pipe has now. False when nothing more is there for the moment (or ever).
bool readsome(run& r) {
    if (r.eof || r.toolong) return false;
    char* dst = r.lined ? r.scratch : r.out.text + r.have;
    std::size_t room = r.lined ? sizeof r.scratch : keepmax - r.have;
    ssize_t n = sysread(r.rd.get(), dst, room);
    if (n < 0) {
        if (errno == EAGAIN) return false;
        r.eof = true;  // a read error: nothing more will come
        return false;
    }
    if (n == 0) {
        r.eof = true;
        return false;
    }
    if (r.lined) return true;
    auto got = static_cast<std::size_t>(n);
    const void* lf = std::memchr(dst, '\n', got);
    if (lf) {
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - r.out.text);
        r.lined = true;
        r.linelen = at > 0 && r.out.text[at - 1] == '\r' ? at - 1 : at;
        r.have += got;
        if (r.linelen > passoutmax) r.toolong = true;
        return true;
    }
    r.have += got;
    if (r.have == keepmax) r.toolong = true;  // no line end within a line of passoutmax and CR LF
    return true;
}

// Reads what is there now, at most count reads.
void readnow(run& r, int count) {
    for (int i = 0; i < count && readsome(r); ++i) {}
}

// pidfd_open through the system call: glibc 2.36's <sys/pidfd.h> lacks the C linkage for C++.
int openpidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The terminal this program may hand to the command: standard input, when it is a terminal
// whose foreground group is this program's; -1 for none.
int handtty(bool terminal) {
    if (!terminal || !isatty(STDIN_FILENO)) return -1;
    return tcgetpgrp(STDIN_FILENO) == getpgrp() ? STDIN_FILENO : -1;
}

// Makes this program's group the foreground group of tty again. From a background group that
// raises SIGTTOU, which is blocked for the call.
void takeback(int tty) {
    if (tty < 0) return;
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    (void)tcsetpgrp(tty, getpgrp());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool groupgone(pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// Reaps the members of the group that are this program's children and have ended: the shell,
// its status kept, and what it left behind. True when no member is left.
bool reapgroup(run& r) {
    for (;;) {
        siginfo_t si{};
        if (waitid(P_PGID, static_cast<id_t>(r.pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) break;
        if (si.si_pid == 0) break;
        if (si.si_pid == r.pid) {
            if (r.exited) break;
            reap(r, false);
        } else if (waitpid(si.si_pid, nullptr, WNOHANG) != si.si_pid) {
            break;
        }
    }
    return r.exited && groupgone(r.pid);
}

// Waits at most ms for the group to be gone, reaping its members as they end. The wait sleeps in
// sigtimedwait until a child has ended.
bool waitgone(run& r, int ms) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    std::int64_t until = nowms() + ms;
    for (;;) {
        if (reapgroup(r)) return true;
        std::int64_t left = until - nowms();
        if (left <= 0) return false;
        timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        (void)sigtimedwait(&chld, nullptr, &ts);
    }
}

// Ends what is left of the group: nothing when it is gone already, else SIGTERM, SIGKILL gracems
// later while any member is left, each member reaped as it ends, and the shell reaped. The
// outcome is decided by now: the pipe is closed, and a member still writing ends on SIGPIPE.
void endgroup(run& r) {
    r.rd.reset();
    r.eof = true;
    if (reapgroup(r)) return;
    (void)kill(-r.pid, SIGTERM);
    (void)kill(-r.pid, SIGCONT);  // a stopped member acts on SIGTERM only once it runs
    if (waitgone(r, gracems)) return;
    (void)kill(-r.pid, SIGKILL);
    if (!waitgone(r, gracems)) reap(r, true);
}

passres judged(run& r, bool handed) {
    if (r.toolong) return passres::failed;
    if (handed && WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGINT) return passres::broken;
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) return passres::failed;
    if (!r.lined) {
        if (r.have > passoutmax) return passres::failed;  // the whole output, without a line end
        r.linelen = r.have;
    }
    return r.linelen == 0 ? passres::empty : passres::ok;
}

}  // namespace

int passlimit(int sockdelay) { return sockdelay > 0 ? sockdelay : passwaitdefault; }

void passwipe(passout& out) {
    explicit_bzero(out.text, sizeof out.text);
    out.len = 0;
}

passres passrun(const char* cmd, int secs, passout& out, bool terminal) {
    passwipe(out);
    out.group = 0;
    if (!cmd) return passres::failed;
    if (brkpending()) return passres::broken;
    childwatch watch;
    run r(out);
    passres res = passres::failed;
    const int tty = handtty(terminal);
    {
        int fds[2];
        if (syspipe(fds, O_CLOEXEC) != 0) return passres::failed;
        r.rd.reset(fds[0]);
        fdhold wr(fds[1]);
        int fl = fcntl(r.rd.get(), F_GETFL);
        if (fl < 0 || fcntl(r.rd.get(), F_SETFL, fl | O_NONBLOCK) != 0) return passres::failed;
        r.pid = spawnshell(cmd, wr.get(), tty);
        if (r.pid < 0) {
            takeback(tty);  // the child may have got as far as the terminal
            return passres::failed;
        }
    }  // the write end is the command's alone now
    out.group = r.pid;
    r.pidfd.reset(openpidfd(r.pid));
    if (!r.pidfd.ok()) {
        (void)kill(-r.pid, SIGKILL);
        reap(r, true);
        takeback(tty);
        passwipe(out);
        return passres::failed;
    }
    const deadline end = deadlinein(passlimit(secs));
    for (;;) {
        if (r.toolong) {
            endgroup(r);
            res = passres::failed;
            break;
        }
        if (r.exited) {
            // What the shell wrote stands in the pipe; a member left behind may hold the pipe
            // open, so the end of the shell is the end of the output.
            readnow(r, drainreads);
            res = judged(r, tty >= 0);
            endgroup(r);  // what the command left behind goes as well
            break;
        }
        if (brkpending()) {
            endgroup(r);
            res = passres::broken;
            break;
        }
        if (passed(end)) {  // looked at on every wake, since a pipe that never stops is always ready
            endgroup(r);
            res = passres::timedout;
            break;
        }
        pollfd p[2];
        std::size_t n = 0;
        if (!r.eof) p[n++] = {r.rd.get(), POLLIN, 0};
        p[n++] = {r.pidfd.get(), POLLIN, 0};
        waitres w = pollwait({p, n}, end, true);
        if (w != waitres::ready) {
            endgroup(r);
            // a time-out before the deadline is poll itself failing
            res = w == waitres::brk ? passres::broken : passed(end) ? passres::timedout : passres::failed;
            break;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            if (p[i].fd == r.rd.get()) readnow(r, readsperwake);
            else if (p[i].fd == r.pidfd.get()) reap(r, false);
        }
    }
    takeback(tty);
    if (res != passres::ok) {
        passwipe(out);
        return res;
    }
    explicit_bzero(out.text + r.linelen, sizeof out.text - r.linelen);
    out.len = r.linelen;
    return res;
}
