// SPDX-License-Identifier: MIT
// Returning and removing queued files.
#include "retmail.h"

#include <fcntl.h>

#include "dirpath.h"
#include "fdhold.h"
#include "netframe.h"
#include "renamenew.h"
#include "sysio.h"

namespace {

constexpr std::string_view popext = ".POP";  // the extension a returned file takes
constexpr std::size_t extlen = 4;            // ".SMT", which the queue scan has matched
int unsynced = 0;                            // removals since the last flush
std::string deldir;                          // their directory, as a prefix: "" or ending in "/"

}  // namespace

std::string popname(std::string_view path) {
    std::string n(path.substr(0, path.size() >= extlen ? path.size() - extlen : 0));
    n += popext;
    return n;
}

bool popfile(const std::string& path) {
    return renamenew(path.c_str(), popname(path).c_str(), linkleft::undo) == 0;
}

void retmail(const std::string& path) {
    (void)popfile(path);  // a name that is taken keeps the file queued for a later run
    runfailed(runfail::returned);
    counted(tally::returned);
    warnbox("Returning Mail to You");
}

void delmail(const std::string& path) {
    if (sysunlink(path.c_str()) != 0) return;
    if (unsynced++ == 0) deldir = path.substr(0, path.rfind('/') + 1);  // no "/": ""
    if (unsynced >= delsyncmax) delsync();
}

void delsync() {
    if (unsynced == 0) return;
    unsynced = 0;
    fdhold d(sysopen(dirhere(deldir.c_str()), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.ok()) (void)sysfsync(d.get());
}
