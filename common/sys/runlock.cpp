// SPDX-License-Identifier: MIT
#include "runlock.h"

#include <cerrno>
#include <cstdio>
#include <sys/file.h>

#include "sysio.h"

namespace {

constexpr mode_t lockmode = 0600;  // the lock file says nothing to anyone else

}  // namespace

lockres lockdir(const char* dir, const char* name, char (&path)[lockpathmax]) {
    int n = dir[0] ? std::snprintf(path, sizeof path, "%s/%s", dir, name)
                   : std::snprintf(path, sizeof path, "%s", name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        return lockres::cannot;
    }
    int fd = sysopen(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, lockmode);
    if (fd < 0) return lockres::cannot;
    struct stat st;
    if (sysfstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a FIFO or device put in its place
        sysclose(fd);
        errno = EINVAL;
        return lockres::cannot;
    }
    if (sysflock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        sysclose(fd);
        errno = saved;
        return saved == EWOULDBLOCK ? lockres::busy : lockres::cannot;
    }
    return lockres::held;  // fd stays open: the lock lasts as long as the process
}
