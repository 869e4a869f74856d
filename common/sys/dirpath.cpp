// SPDX-License-Identifier: MIT
#include "dirpath.h"

#include <fcntl.h>
#include <cstring>
#include <vector>

#include "fdhold.h"
#include "sysio.h"

bool dirjoin(std::string_view dir, std::string_view name, std::span<char> out) {
    if (out.empty()) return false;
    bool slash = !dir.empty() && dir.back() != '/';
    std::size_t total = dir.size() + (slash ? 1 : 0) + name.size();
    // total leaves out the NUL, so it must stay below the size: "/etc" and "a.b" make 8 characters
    // and need 9 bytes.
    if (total >= out.size()) {
        out[0] = '\0';
        return false;
    }
    std::size_t at = 0;
    if (!dir.empty()) std::memcpy(out.data(), dir.data(), dir.size());
    at += dir.size();
    if (slash) out[at++] = '/';
    if (!name.empty()) std::memcpy(out.data() + at, name.data(), name.size());
    out[total] = '\0';
    return true;
}

std::string dirprefix(std::string_view dir) {
    std::vector<char> out(dir.size() + 2);
    if (!dirjoin(dir, "", out)) return std::string(dir);
    return out.data();
}

const char* dirhere(const char* prefix) { return prefix[0] ? prefix : "."; }

bool dirsync(const char* dir) {
    fdhold d(sysopen(dirhere(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d.ok() && sysfsync(d.get()) == 0;
}
