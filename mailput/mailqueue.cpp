// SPDX-License-Identifier: MIT
// The queue scan over opendir/readdir: no sorting, the order is the directory's own.
#include "mailqueue.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "sysio.h"
#include "textkit.h"

namespace {

constexpr std::string_view smtext = ".SMT";  // the extension of a queued file, any case

// The entry is a regular file itself, not a link to one; id gets its identity. A name that
// vanished meanwhile is not.
bool regular(DIR* d, const char* name, fileid& id) {
    struct stat st {};
    if (sysstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    id = idof(st);
    return true;
}

}  // namespace

bool smtname(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.size() <= smtext.size()) return false;
    return nocaseeq(name.substr(name.size() - smtext.size()), smtext);
}

bool findmail(mailscan& s, std::string_view dir, mailentry& e) {
    s.stop();
    s.prefix = dirprefix(dir);
    s.dir = sysopendir(dirhere(s.prefix.c_str()));
    if (!s.dir) return false;
    return nextmail(s, e);
}

bool nextmail(mailscan& s, mailentry& e) {
    while (s.dir) {
        const dirent* d = readdir(s.dir);
        if (!d) break;
        fileid id;
        if (!smtname(d->d_name) || !regular(s.dir, d->d_name, id)) continue;
        e.id = id;
        e.name = d->d_name;
        e.path = s.prefix + e.name;
        return true;
    }
    s.stop();
    return false;
}
