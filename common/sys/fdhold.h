// SPDX-License-Identifier: MIT
// A move-only owner of a file descriptor.
#pragma once

#include "sysio.h"

class fdhold {
public:
    fdhold() = default;
    explicit fdhold(int fd) : fd_(fd) {}
    fdhold(fdhold&& o) noexcept : fd_(o.release()) {}
    fdhold& operator=(fdhold&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    fdhold(const fdhold&) = delete;
    fdhold& operator=(const fdhold&) = delete;
    // Closes through sysclose, which never retries: on Linux the descriptor is gone whatever
    // close says.
    ~fdhold() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) (void)sysclose(fd_);
        fd_ = fd;
    }
    // Closes and tells whether the close reported an error (a delayed write error shows here).
    [[nodiscard]] bool close() {
        if (fd_ < 0) return true;
        int rc = sysclose(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_ = -1;
};
