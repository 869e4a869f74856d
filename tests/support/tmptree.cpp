// SPDX-License-Identifier: MIT
// Temporary directory trees for tests, removed with everything in them.
#include "tmptree.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Gives a test a directory of its own under /tmp, helpers that take paths relative to it, and
// removal of the whole tree at the end. The path set by the constructor is the only state; the
// helpers go through at() and keep nothing open between calls. Failures to write or to make a
// directory are printed rather than returned, while the reading helpers answer a missing path with
// an empty result.
constexpr std::size_t readchunk = 65536;  // one read of a file the test checks

}  // namespace

tmptree::tmptree() {
    char tmpl[] = "/tmp/qmtest.XXXXXX";
    if (mkdtemp(tmpl)) {
        path_ = tmpl;
        // mkdtemp creates the directory with mode 0700, which would shut out other uids.
        chmod(tmpl, 0755);
    }
}

// Returning 0 keeps the walk going past an entry that cannot be removed. FTW_DEPTH brings a
// directory here after its contents, and FTW_PHYS brings a symbolic link itself, not its target.
static int rmentry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

tmptree::~tmptree() {
    // FTW_MOUNT: a file system a test mounted inside stays untouched (its mount point then stays).
    if (!path_.empty()) nftw(path_.c_str(), rmentry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::string tmptree::at(std::string_view rel) const {
    if (rel.empty()) return path_;
    return path_ + "/" + std::string(rel);
}

void tmptree::write(std::string_view rel, std::string_view bytes, int mode) const {
    auto p = at(rel);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        std::perror(p.c_str());
        return;
    }
    while (!bytes.empty()) {
        // A write may take only part of the bytes; the loop continues with the rest, and an
        // interrupted call is repeated.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror(p.c_str());
            break;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    fchmod(fd, static_cast<mode_t>(mode));  // exactly this mode, whatever the umask
    close(fd);
}

std::string tmptree::read(std::string_view rel) const {
    std::string out;
    int fd = open(at(rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[readchunk];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

bool tmptree::exists(std::string_view rel) const {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link exists too.
    return lstat(at(rel).c_str(), &st) == 0;
}

void tmptree::mkdir(std::string_view rel, int mode) const {
    auto p = at(rel);
    if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) std::perror(p.c_str());
    // mkdir's mode is cut by the umask (0777 becomes 0755 under 022); this sets it in full, also
    // on a directory that was already there.
    chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::vector<std::string> tmptree::list(std::string_view rel) const {
    std::vector<std::string> names;
    DIR* d = opendir(at(rel).c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // readdir gives no particular order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> tmptree::mailfiles(std::string_view rel) const {
    std::vector<std::string> names = list(rel);
    std::erase_if(names, [](const std::string& n) { return n == ".mailget.lock" || n == ".mailput.lock"; });
    return names;
}
