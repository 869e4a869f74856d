// SPDX-License-Identifier: MIT
// Runs a program's run in a forked child with the frame's and the session's screen hooks set,
// so that nothing is drawn and what the user would see is recorded, and with the system-call
// table of sysfault.h replaced: every call through the seam is recorded in order, and a test
// may put a fault of its own under the recorder (the inner table) before the child starts.
//
// Calls may come from more than one thread (mailget flushes a group's files at once): each is
// recorded whole under a lock, in the order the calls returned.
//
// The child ends through the frame's run end: it writes what it recorded to a file, which the
// parent reads once the child is gone, and leaves with _exit. A child that hangs is ended by
// an alarm.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "netframe.h"
#include "netsession.h"
#include "sysfault.h"

// Every entry of the table, for loops over all of them.
#define QM_SYSENTRIES(X)                                                                                  \
    X(openat)                                                                                             \
    X(read)                                                                                               \
    X(write) X(fsync) X(syncrange) X(renameat2) X(link) X(unlink) X(close) X(fstat) X(fstatat) X(statvfs) \
        X(pipe2) X(socket) X(connect) X(setsockopt) X(getsockopt) X(recv) X(send) X(shutdown) X(poll)     \
            X(fdatasync) X(flock)

#define QM_COUNT(e) +1
static_assert(sizeof(systable) == (0 QM_SYSENTRIES(QM_COUNT)) * sizeof(void (*)()),
              "an entry of the table is missing from QM_SYSENTRIES");
#undef QM_COUNT

namespace rig {

constexpr int childsecs = 30;      // a child still running after this has hung
constexpr char fieldsep = '\x1f';  // between the fields of a recorded call
constexpr char recsep = '\x1e';    // between two records

// One call through the seam as the program saw it.
struct call {
    std::string name;
    long result = 0;
    int err = 0;       // errno when result < 0
    std::string path;  // the file of a descriptor, or the path named
    std::string to;    // the second path (rename, link)
    std::string data;  // the bytes a send took or a write wrote
};

// What a child run left behind.
struct runout {
    int status = -1;              // of waitpid
    std::vector<std::string> ui;  // "status:...", "warnbox:...", "end", ...
    std::vector<call> calls;
};

// The entries under the recorder: the real calls unless a test puts a fault there.
inline systable inner = sysreal();

// ---- the child's side ----

inline std::vector<std::string> shown;
inline std::vector<call> calls;
inline std::string recfile;
inline std::atomic<bool> recording = false;
inline std::mutex callsmu;                    // over calls
inline thread_local bool describing = false;  // what describe itself calls is not recorded

inline std::string fdpath(int fd) {
    char link[64], buf[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

inline void describe(call& c, int fd) { c.path = fdpath(fd); }
inline void describe(call& c, int fd, void*, std::size_t) { c.path = fdpath(fd); }
inline void describe(call& c, int fd, const void* b, std::size_t) {
    c.path = fdpath(fd);
    if (c.result > 0) c.data.assign(static_cast<const char*>(b), static_cast<std::size_t>(c.result));
}
inline void describe(call& c, int fd, void*, std::size_t, int) { c.path = fdpath(fd); }
inline void describe(call& c, int fd, const void* b, std::size_t n, int) { describe(c, fd, b, n); }
inline void describe(call& c, int, const char* p, int, mode_t) { c.path = p; }
inline void describe(call& c, int, const char* from, int, const char* to, unsigned) {
    c.path = from;
    c.to = to;
}
inline void describe(call& c, const char* from, const char* to) {
    c.path = from;
    c.to = to;
}
inline void describe(call& c, const char* p) { c.path = p; }
inline void describe(call& c, int fd, off_t, off_t, unsigned) { c.path = fdpath(fd); }
inline void describe(call& c, int, const char* p, struct stat*, int) { c.path = p; }
template <typename... T>
void describe(call&, T...) {}

// The recorder of one entry: the inner entry's call, then its record.
template <auto M, typename T = decltype(M)>
struct recorder;
template <auto M, typename R, typename... A>
struct recorder<M, R (*systable::*)(A...)> {
    static inline const char* name = "";
    static R callthrough(A... a) {
        R r = (inner.*M)(a...);
        int saved = errno;
        if (recording && !describing) {
            describing = true;
            call c;
            c.name = name;
            c.result = static_cast<long>(r);
            c.err = r < 0 ? saved : 0;
            describe(c, a...);
            {
                std::lock_guard<std::mutex> g(callsmu);
                calls.push_back(std::move(c));
            }
            describing = false;
        }
        errno = saved;
        return r;
    }
};

inline void armrecorder() {
#define QM_ARM(e)                       \
    recorder<& systable::e>::name = #e; \
    systab().e = recorder<&systable::e>::callthrough;
    QM_SYSENTRIES(QM_ARM)
#undef QM_ARM
    recording = true;
}

inline void putfield(std::string& out, const std::string& s) {
    out += s;
    out += fieldsep;
}

// The bytes of a call, which may hold the separators (a TLS record does, by chance), in hex.
inline std::string tohex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::string fromhex(const std::string& hex) {
    auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(val(hex[i]) << 4 | val(hex[i + 1]));
    return out;
}

[[noreturn]] inline void childend() {
    recording = false;
    std::lock_guard<std::mutex> g(callsmu);
    std::string out;
    for (const auto& s : shown) {
        out += "u";
        out += fieldsep;
        putfield(out, s);
        out += recsep;
    }
    for (const auto& c : calls) {
        out += "c";
        out += fieldsep;
        putfield(out, c.name);
        putfield(out, std::to_string(c.result));
        putfield(out, std::to_string(c.err));
        putfield(out, c.path);
        putfield(out, c.to);
        putfield(out, tohex(c.data));
        out += recsep;
    }
    std::FILE* f = std::fopen(recfile.c_str(), "wb");
    if (f) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    }
    _exit(0);
}

inline void hstatus(const char* t) { shown.push_back(std::string("status:") + t); }
inline void hwarnbox(const char* t) { shown.push_back(std::string("warnbox:") + t); }
inline void htcperr(const char* t) { shown.push_back(std::string("tcperr:") + t); }
inline void hprotoerr(const char* sent, const char* got, const char*) {
    shown.push_back(std::string("protoerr:") + sent + "|" + got);
}
inline void hnote(const char* t) { shown.push_back(std::string("note:") + t); }
inline void hpause(int) {}
inline void hanykey() { shown.push_back("key"); }
inline void hend() {
    shown.push_back("end");
    childend();
}

// ---- the parent's side ----

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == sep) {
            parts.push_back(s.substr(at, i - at));
            at = i + 1;
        }
    return parts;
}

inline runout readout(const std::string& file, int status) {
    runout r;
    r.status = status;
    std::ifstream in(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    for (const auto& rec : split(all, recsep)) {
        auto f = split(rec, fieldsep);
        if (f.size() == 2 && f[0] == "u") r.ui.push_back(f[1]);
        if (f.size() == 7 && f[0] == "c")
            r.calls.push_back({f[1], std::stol(f[2]), std::stoi(f[3]), f[4], f[5], fromhex(f[6])});
    }
    return r;
}

// Runs body in a child: the frame's hooks set, the recorder over the table.
// body ends through runend; one that returns ends as runend would.
inline runout inchild(const std::string& file, const std::function<void()>& body) {
    std::remove(file.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        alarm(childsecs);
        recfile = file;
        framesetui({hstatus, hprotoerr, htcperr, hwarnbox, hend, hanykey, hnote, hpause});
        armrecorder();
        body();
        runend();  // the frame's, which resets the connection first, as every exit does
    }
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    return readout(file, status);
}

// The index of the call through which byte at of everything sent went out; calls.size() when
// the bytes sent are fewer.
inline std::size_t sendof(const runout& r, std::size_t at) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < r.calls.size(); ++i) {
        if (r.calls[i].name != "send") continue;
        seen += r.calls[i].data.size();
        if (seen > at) return i;
    }
    return r.calls.size();
}

// Everything the program sent, in order.
inline std::string wire(const runout& r) {
    std::string all;
    for (const auto& c : r.calls)
        if (c.name == "send") all += c.data;
    return all;
}

inline bool endswith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace rig
