// SPDX-License-Identifier: MIT
// The lock that keeps two runs of one program from working in the same directory at once: a
// hidden file in the directory, held with a non-blocking flock for the life of the process.
#pragma once

#include <cstddef>

constexpr std::size_t lockpathmax = 192;  // a directory of 49 characters and the lock's name

// How taking the lock came out.
enum class lockres {
    held,    // the lock is ours until the process ends
    busy,    // another process holds it
    cannot,  // the lock file cannot be created or opened (errno says why), or the path is too long
};

// Takes the lock file name (a hidden name, e.g. ".mailget.lock") in dir ("" for the current
// directory); path receives the lock file's path. The file is created 0600 if it is missing and
// never followed when it is a symbolic link. Its descriptor stays open, close-on-exec, until the
// process ends, which releases the lock however it ends.
[[nodiscard]] lockres lockdir(const char* dir, const char* name, char (&path)[lockpathmax]);
