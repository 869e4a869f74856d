// SPDX-License-Identifier: MIT
#include "renamenew.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>

#include "sysio.h"

int renamenew(const char* from, const char* to, linkleft left) {
    if (sysrename(from, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the exclusive rename: a hard link fails on a taken name as well.
    if (syslink(from, to) != 0) return errno;
    if (sysunlink(from) == 0 || left == linkleft::both) return 0;
    int err = errno;
    sysunlink(to);
    return err;
}
