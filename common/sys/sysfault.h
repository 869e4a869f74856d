// SPDX-License-Identifier: MIT
// The table behind the wrappers of sysio.h, for the fault tests only: a test replaces an entry
// with a function of its own (one that fails, comes up short or records) and puts the real one
// back afterwards. Nothing in the programs but the wrappers themselves includes this header, so
// nothing in them can switch a fault on; the table starts out, and in the programs stays, with
// the real calls.
#pragma once

#include "sysio.h"

struct systable {
    int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buf, std::size_t count);
    ssize_t (*write)(int fd, const void* buf, std::size_t count);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*syncrange)(int fd, off_t from, off_t count, unsigned flags);
    int (*renameat2)(int fromdir, const char* from, int todir, const char* to, unsigned flags);
    int (*link)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
    int (*statvfs)(const char* path, struct statvfs* st);
    int (*pipe2)(int* fds, int flags);
    int (*socket)(int domain, int type, int protocol);
    int (*connect)(int fd, const sockaddr* addr, socklen_t len);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
    int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
    ssize_t (*recv)(int fd, void* buf, std::size_t count, int flags);
    ssize_t (*send)(int fd, const void* buf, std::size_t count, int flags);
    int (*shutdown)(int fd, int how);
    int (*poll)(pollfd* fds, nfds_t n, int timeoutms);
    int (*flock)(int fd, int op);
};

// The table the wrappers call through.
systable& systab();

// The real calls, as the table starts out.
const systable& sysreal();
