// SPDX-License-Identifier: MIT
#include "sysio.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "sysfault.h"

namespace {

// The library's entries are overloaded or carry attributes; these give them the table's types.
int realopenat(int dirfd, const char* path, int flags, mode_t mode) {
    return ::openat(dirfd, path, flags, mode);
}
int realsyncrange(int fd, off_t from, off_t count, unsigned flags) {
    return ::sync_file_range(fd, from, count, flags);
}
int realstatvfs(const char* path, struct statvfs* st) { return ::statvfs(path, st); }
int realfstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int realfstatat(int dirfd, const char* path, struct stat* st, int flags) {
    return ::fstatat(dirfd, path, st, flags);
}

// The entries go by position and must keep the order of systable's members: fsync and fdatasync
// have the same type, so swapping them would still compile.
constexpr systable realtable = {
    realopenat,   ::read,       ::write,   ::fsync,     ::fdatasync, realsyncrange, ::renameat2, ::link,
    ::unlink,     ::close,      realfstat, realfstatat, realstatvfs, ::pipe2,       ::socket,    ::connect,
    ::setsockopt, ::getsockopt, ::recv,    ::send,      ::shutdown,  ::poll,        ::flock,
};

systable table = realtable;

// The one rule: a call that a signal interrupted is made again.
template <typename Call>
auto again(Call call) {
    for (;;) {
        auto r = call();
        // errno counts only after a negative result; testing r first keeps a stale EINTR from
        // repeating a call that succeeded.
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

systable& systab() { return table; }
const systable& sysreal() { return realtable; }

int sysopen(const char* path, int flags, mode_t mode) {
    return again([&] { return table.openat(AT_FDCWD, path, flags, mode); });
}
ssize_t sysread(int fd, void* buf, std::size_t count) {
    return again([&] { return table.read(fd, buf, count); });
}
ssize_t syswrite(int fd, const void* buf, std::size_t count) {
    return again([&] { return table.write(fd, buf, count); });
}
int sysfsync(int fd) {
    return again([&] { return table.fsync(fd); });
}
int sysfdatasync(int fd) {
    return again([&] { return table.fdatasync(fd); });
}
int syssyncrange(int fd, off_t from, off_t count, unsigned flags) {
    return again([&] { return table.syncrange(fd, from, count, flags); });
}
int sysrename(const char* from, const char* to, unsigned flags) {
    return again([&] { return table.renameat2(AT_FDCWD, from, AT_FDCWD, to, flags); });
}
int syslink(const char* from, const char* to) {
    return again([&] { return table.link(from, to); });
}
int sysunlink(const char* path) {
    return again([&] { return table.unlink(path); });
}
int sysclose(int fd) {
    int r = table.close(fd);
    // A second close could hit another file that has been given the same number since.
    return r < 0 && errno == EINTR ? 0 : r;
}
int sysfstat(int fd, struct stat* st) {
    return again([&] { return table.fstat(fd, st); });
}
int sysstatat(int dirfd, const char* path, struct stat* st, int flags) {
    return again([&] { return table.fstatat(dirfd, path, st, flags); });
}
int sysstatvfs(const char* path, struct statvfs* st) {
    return again([&] { return table.statvfs(path, st); });
}
int syspipe(int (&fds)[2], int flags) {
    return again([&] { return table.pipe2(fds, flags); });
}
DIR* sysopendir(const char* path) {
    int fd = sysopen(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // From here a successful DIR owns fd and closedir closes it; only on failure is it still ours
    // to close.
    DIR* d = fdopendir(fd);
    if (!d) {
        // The close may change errno, and the caller needs the one from fdopendir.
        int saved = errno;
        sysclose(fd);
        errno = saved;
    }
    return d;
}
int syssocket(int domain, int type, int protocol) {
    return again([&] { return table.socket(domain, type, protocol); });
}
int sysconnect(int fd, const sockaddr* addr, socklen_t len) { return table.connect(fd, addr, len); }
int syssetopt(int fd, int level, int name, const void* value, socklen_t len) {
    return again([&] { return table.setsockopt(fd, level, name, value, len); });
}
int sysgetopt(int fd, int level, int name, void* value, socklen_t* len) {
    return again([&] { return table.getsockopt(fd, level, name, value, len); });
}
ssize_t sysrecv(int fd, void* buf, std::size_t count, int flags) {
    return again([&] { return table.recv(fd, buf, count, flags); });
}
ssize_t syssend(int fd, const void* buf, std::size_t count, int flags) {
    return again([&] { return table.send(fd, buf, count, flags); });
}
int sysshutdown(int fd, int how) {
    return again([&] { return table.shutdown(fd, how); });
}
// Repeating the call here would start the whole timeout again: 5000 ms interrupted after 4000
// could last 9000.
int syspoll(pollfd* fds, nfds_t n, int timeoutms) { return table.poll(fds, n, timeoutms); }
// Without LOCK_NB a signal does not end the wait, since the loop goes back to it.
int sysflock(int fd, int op) {
    return again([&] { return table.flock(fd, op); });
}
