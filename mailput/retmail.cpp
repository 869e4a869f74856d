// Returning and removing queued files.
#include "retmail.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "sysio.h"

namespace {

constexpr std::string_view popext = ".POP";   // the extension a returned file takes
constexpr std::size_t extlen = 4;             // ".SMT", which the queue scan has matched

}  // namespace

std::string popname(std::string_view path) {
    std::string n(path.substr(0, path.size() >= extlen ? path.size() - extlen : 0));
    n += popext;
    return n;
}

bool popfile(const std::string& path) {
    std::string to = popname(path);
    if (sysrename(path.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without an exclusive rename: a hard link fails on an existing name as well.
    if (syslink(path.c_str(), to.c_str()) != 0) return false;
    if (sysunlink(path.c_str()) != 0) {
        sysunlink(to.c_str());
        return false;
    }
    return true;
}

void dropmail(const std::string& path) { sysunlink(path.c_str()); }
