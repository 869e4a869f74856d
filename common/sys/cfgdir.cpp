// SPDX-License-Identifier: MIT
#include "cfgdir.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio.h"

namespace {

bool named = false;  // --config was given
std::string given;   // its directory

constexpr std::size_t exemax = 4096;  // a path of the program (PATH_MAX)

}  // namespace

void cfgdirset(std::string_view dir) {
    named = true;
    given = dir;
}

const char* cfgdir() {
    if (named) return given.c_str();
    const char* dir = std::getenv("POP.CFG");
    return dir ? dir : "";
}

bool progsystem() {
    char exe[exemax];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    std::string dir(exe, static_cast<std::size_t>(n));
    std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return false;
    dir.resize(slash == 0 ? 1 : slash);
    if (dir == "/usr" || dir.starts_with("/usr/")) return true;
    struct stat st;
    if (sysstatat(AT_FDCWD, dir.c_str(), &st, 0) != 0) return false;
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(dir.c_str(), W_OK) != 0;
}
