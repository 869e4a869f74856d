// SPDX-License-Identifier: MIT
// What the benchmarks share: another mail client run as a black box (its time, exit code and peak
// memory), the peak memory of our own program, and the median of a few runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

constexpr int benchrounds = 3;  // runs per program and workload; the median is reported

struct runresult {
    double secs = 0;
    long kib = 0;      // peak resident memory
    double cpu = -1;   // CPU time of the process, user and system (-1: not taken)
    double user = -1;  // of it, in user space (-1: not taken)
    bool ok = false;
};

// The CPU time, user and system, that a running process of one thread has used so far, in
// seconds: the scheduler's figure in nanoseconds where the kernel keeps it, else the clock ticks
// of its user and system time; -1 when neither can be read. On a shared machine this is the
// figure to compare: the wall time carries whatever else runs beside.
// With user, the user-space part alone, in clock ticks.
inline double cpusecs(int pid, bool user = false) {
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    if (!user && sched >> ns && ns > 0) return static_cast<double>(ns) / 1e9;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(in, all);
    std::size_t at = all.rfind(')');  // the command's name may hold spaces
    if (at == std::string::npos) return -1;
    std::istringstream rest(all.substr(at + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // utime and stime are fields 14 and 15
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    if (utime < 0 || stime < 0) return -1;
    return static_cast<double>(user ? utime : utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of a process, user and system, over all of its threads: the scheduler's figures of
// the threads alive, or the process's clock ticks where these are more (a thread that has ended
// counts only there).
inline double groupcpu(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    double live = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
        std::ifstream sched(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (sched >> ns) live += static_cast<double>(ns) / 1e9;
    }
    std::ifstream in(proc + "/stat");
    std::string all;
    std::getline(in, all);
    std::size_t at = all.rfind(')');
    double ticks = -1;
    if (at != std::string::npos) {
        std::istringstream rest(all.substr(at + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        ticks = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return std::max(live, ticks);
}

// The peak resident memory of a running process, in KiB.
inline long peakkib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmHWM:") {
            long v = -1;
            in >> v;
            return v;
        }
        std::getline(in, key);
    }
    return -1;
}

struct peerexit {
    int code = -1;  // -1: it did not run, was killed, or outlived its time
    double secs = 0;
    long kib = 0;
    double cpu = -1;  // user and system CPU time, as GNU time took it
};

constexpr const char* gnutime = "/usr/bin/time";  // GNU time: the peer's own peak memory

// Runs argv (found on PATH) with stdin from inpath ("" for /dev/null) and its output appended to
// logpath; waits at most ms, then kills it by its pid. The peak memory is the peer's own, taken by
// GNU time from a process that starts it: the peak that the kernel reports for a child we start
// ourselves carries over this benchmark's own peak (a message of 200 MB built in memory) through
// the exec.
inline peerexit peerrun(const std::vector<std::string>& peerargv, const std::string& inpath,
                        const std::string& logpath, int ms) {
    peerexit r;
    const std::string memfile = logpath + ".mem";
    std::vector<std::string> argv = {gnutime, "-f", "%M %U %S", "-o", memfile};
    argv.insert(argv.end(), peerargv.begin(), peerargv.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inpath.empty() ? "/dev/null" : inpath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logpath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> av;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    posix_spawnattr_t sa;  // a process group of its own, so that a hung peer goes with GNU time
    posix_spawnattr_init(&sa);
    posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&sa, 0);
    int rc = posix_spawnp(&pid, av[0], &fa, &sa, av.data(), environ);
    posix_spawnattr_destroy(&sa);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd pf{pfd, POLLIN, 0};
    int got = pfd < 0 ? 1 : 0;
    while (got == 0) {
        got = poll(&pf, 1, ms);
        if (got < 0 && errno == EINTR) got = 0;
        else if (got == 0) break;
    }
    if (got <= 0) kill(-pid, SIGKILL);
    if (pfd >= 0) close(pfd);
    int st = 0;
    rusage ru{};
    while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {}
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ifstream mem(memfile);
    double user = 0, sys = 0;
    if (!(mem >> r.kib)) r.kib = -1;
    else if (mem >> user >> sys) r.cpu = user + sys;
    if (got > 0 && WIFEXITED(st)) r.code = WEXITSTATUS(st);
    return r;
}

// The median time of the runs, with the highest peak memory of any of them.
inline runresult median(std::vector<runresult> rs) {
    std::sort(rs.begin(), rs.end(), [](const runresult& a, const runresult& b) { return a.secs < b.secs; });
    runresult m = rs[rs.size() / 2];
    for (const runresult& r : rs) m.kib = std::max(m.kib, r.kib);
    return m;
}

inline void printresult(const char* title, const char* prog, const runresult& m, int count, double bytes) {
    std::printf("%-12s %-8s %8.3f s %9.1f msg/s %8.1f MiB/s   peak RSS %6.1f MiB\n", title, prog, m.secs,
                count / m.secs, bytes / 1048576.0 / m.secs, static_cast<double>(m.kib) / 1024.0);
    std::fflush(stdout);
}
