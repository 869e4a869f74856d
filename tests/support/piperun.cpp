// SPDX-License-Identifier: MIT
#include "piperun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ptyterm.h"
#include "testclock.h"

namespace {

constexpr std::size_t inputmax = 65536;  // the pipe holds this much without a reader
constexpr const char* cleanpath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Only HOME comes from the test's own environment. The entries of o.env are appended, not merged,
// so a name already in the list stands twice, the fixed value first.
std::vector<std::string> childenv(const pipeopts& o) {
    const char* home = std::getenv("HOME");
    std::vector<std::string> env = {
        std::string("PATH=") + cleanpath,
        std::string("HOME=") + (home ? home : "/tmp"),
        "TERM=xterm-256color",
        "LC_ALL=C.UTF-8",
    };
    env.insert(env.end(), o.env.begin(), o.env.end());
    return env;
}

// The pointers borrow the strings of v, which must stay alive and unchanged until execve; the null
// at the end is how execve finds the end of the list.
std::vector<char*> cptrs(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Exit code 3 gives 3, death by SIGKILL (9) gives 137; a program that itself exits with 137 looks
// the same.
int decodestatus(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

pipeout piperun(const pipeopts& o, int ms) {
    pipeout r;
    if (o.input.size() > inputmax) return r;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return r;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    // Standard input is written whole before the start, so that the program's reading needs
    // nothing more of the test.
    fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(inputmax));
    ssize_t want = static_cast<ssize_t>(o.input.size());
    if (want > 0 && write(in[1], o.input.data(), o.input.size()) != want) std::abort();
    // Closed before the fork, so no write end is left and the program reads end of file right
    // after the input.
    close(in[1]);

    bool bare = o.prog.find('/') == std::string::npos;
    std::vector<std::string> argv = {bare ? binpath(o.prog) : o.prog};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    // Whatever allocates memory is built before the fork, since the child may not allocate.
    std::vector<std::string> env = childenv(o);
    auto argp = cptrs(argv);
    auto envp = cptrs(env);
    const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        setsid();  // no controlling terminal either: /dev/tty cannot be opened
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A blocked signal mask and ignored signals survive execve, so both are reset here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        close_range(3, ~0U, 0);
        // A failed chdir shows up in the result as 126, a failed execve as 127.
        if (cwd && chdir(cwd) != 0) _exit(126);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    // With its own copies of the write ends open, the parent would never see the end of the
    // output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }

    auto end = after(ms);
    pollfd pf[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int live = 2;
    bool late = false;
    // Both pipes are drained together, so a program that fills one cannot block while the other is
    // being read. The loop ends when both reach end of file, not when the program exits.
    while (live > 0) {
        int left = msleft(end);
        if (left == 0) {
            late = true;
            break;
        }
        int n = poll(pf, 2, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (pf[i].fd < 0 || pf[i].revents == 0) continue;
            char buf[4096];
            ssize_t got = read(pf[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                close(pf[i].fd);
                // poll skips a negative descriptor, and the final close loop does too.
                pf[i].fd = -1;
                --live;
            } else {
                into[i]->append(buf, static_cast<std::size_t>(got));
            }
        }
    }
    for (pollfd& p : pf)
        if (p.fd >= 0) close(p.fd);
    if (late) kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    // Late gives -1, not the 137 of the SIGKILL; the output read so far is kept.
    r.code = late ? -1 : decodestatus(st);
    return r;
}
