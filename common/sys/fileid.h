// SPDX-License-Identifier: MIT
// The identity of a file: its device and inode, which stay the same whatever name leads to it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct fileid {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const fileid&) const = default;
};

inline fileid idof(const struct stat& st) { return {st.st_dev, st.st_ino}; }
