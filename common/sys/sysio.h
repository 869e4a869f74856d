// SPDX-License-Identifier: MIT
// The system calls whose failures matter to the programs, each behind one wrapper, with one rule
// for a call that a signal interrupts: it is made again. Three calls are not made again:
//
//   sysclose    on Linux the descriptor is gone whatever close says; EINTR counts as closed.
//   sysconnect  an interrupted connect goes on in the background; the caller waits for it.
//   syspoll     the caller's wait looks at the break key and its deadline before it waits again.
//
// Every other wrapper returns what the call returned once it was not EINTR. The programs call
// the kernel for these only through here; the fault tests reach the table behind the wrappers
// through sysfault.h, which nothing in the programs includes.
#pragma once

#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

// Files and directories.
[[nodiscard]] int sysopen(const char* path, int flags, mode_t mode = 0);  // openat at AT_FDCWD
[[nodiscard]] ssize_t sysread(int fd, void* buf, std::size_t count);
[[nodiscard]] ssize_t syswrite(int fd, const void* buf, std::size_t count);
[[nodiscard]] int sysfsync(int fd);
// The file's data and what reading it back needs (its size), without its times.
[[nodiscard]] int sysfdatasync(int fd);
// Starts the writeback of a range; the fsync after it still decides.
int syssyncrange(int fd, off_t from, off_t count, unsigned flags);
[[nodiscard]] int sysrename(const char* from, const char* to, unsigned flags);  // renameat2
[[nodiscard]] int syslink(const char* from, const char* to);
int sysunlink(const char* path);
// 0 when closed; -1 with errno for a reported error (a delayed write error shows here).
int sysclose(int fd);
[[nodiscard]] int sysfstat(int fd, struct stat* st);
// fstatat: dirfd AT_FDCWD for a path, flags AT_SYMLINK_NOFOLLOW for lstat.
[[nodiscard]] int sysstatat(int dirfd, const char* path, struct stat* st, int flags);
[[nodiscard]] int sysstatvfs(const char* path, struct statvfs* st);
[[nodiscard]] int syspipe(int (&fds)[2], int flags);
// A directory opened for a scan through sysopen (so its faults are openat's); closedir ends it.
[[nodiscard]] DIR* sysopendir(const char* path);

// The socket.
[[nodiscard]] int syssocket(int domain, int type, int protocol);
[[nodiscard]] int sysconnect(int fd, const sockaddr* addr, socklen_t len);
int syssetopt(int fd, int level, int name, const void* value, socklen_t len);
[[nodiscard]] int sysgetopt(int fd, int level, int name, void* value, socklen_t* len);
[[nodiscard]] ssize_t sysrecv(int fd, void* buf, std::size_t count, int flags);
[[nodiscard]] ssize_t syssend(int fd, const void* buf, std::size_t count, int flags);
int sysshutdown(int fd, int how);

// An advisory lock on a whole file (LOCK_EX | LOCK_NB: at once or EWOULDBLOCK).
[[nodiscard]] int sysflock(int fd, int op);

// Waits; EINTR is the caller's to see.
[[nodiscard]] int syspoll(pollfd* fds, nfds_t n, int timeoutms);
