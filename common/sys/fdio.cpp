// SPDX-License-Identifier: MIT
#include "fdio.h"

#include "sysio.h"

ssize_t readfull(int fd, void* buf, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = sysread(fd, static_cast<char*>(buf) + got, count - got);
        if (n < 0) return -1;
        // The end of the file is no error: the caller sees a number below count.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool writefull(int fd, const void* buf, std::size_t count) {
    std::size_t put = 0;
    while (put < count) {
        ssize_t n = syswrite(fd, static_cast<const char*>(buf) + put, count - put);
        if (n <= 0) return false;
        put += static_cast<std::size_t>(n);
    }
    return true;
}
