// SPDX-License-Identifier: MIT
#include "dropfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "breakkey.h"
#include "dirpath.h"
#include "fdio.h"
#include "crc32c.h"
#include "renamenew.h"
#include "sysio.h"

namespace {

// The temporary file of a message: its name hidden behind a "." and ".tmp" behind it.
constexpr std::string_view tmplead = ".";
constexpr std::string_view tmpsuffix = ".tmp";
constexpr std::size_t tmpnamelen = tmplead.size() + dropnamesize - 1 + tmpsuffix.size();
// Written bytes after which the disk is asked to start on them, so that a large message is mostly
// on disk by the time its fsync comes instead of all of it being written then.
constexpr off_t writebackstep = 1 << 20;
// A message that never ends must not fill the disk: past every reservestep written, the file
// system must still have this share of its size free (reservediv: 1%), at most reservemax.
constexpr off_t reservestep = 1 << 20;
constexpr unsigned long long reservediv = 100;
constexpr unsigned long long reservemax = 64ull << 20;

// The temporary files being written or held, removed if the program ends before they are named.
char livetmp[droplivemax][droppathsize] = {};
bool cleanarmed = false;

// Of the file being written: the bytes written so far and those handed to the disk's writeback.
off_t written = 0;
off_t handed = 0;
off_t checked = 0;  // written bytes up to which the free space has been looked at

void cleanlive() {
    for (auto& t : livetmp) {
        if (t[0]) sysunlink(t);
        t[0] = '\0';
    }
}

void liveadd(const char (&tmp)[droppathsize]) {
    for (auto& t : livetmp)
        if (!t[0]) {
            std::memcpy(t, tmp, sizeof t);
            return;
        }
}

void livedrop(const char (&tmp)[droppathsize]) {
    for (auto& t : livetmp)
        if (t[0] && std::strcmp(t, tmp) == 0) t[0] = '\0';
}

void armclean() {
    if (cleanarmed) return;
    cleanarmed = true;
    std::atexit(cleanlive);
}

// The ".POP" name and its path; the temporary file keeps the name it was created with.
template <typename F>
void setfinal(F& f, const char (&name)[dropnamesize]) {
    std::memcpy(f.name, name, sizeof f.name);
    std::snprintf(f.path, sizeof f.path, "%s%s", f.prefix, f.name);
}

void setnames(dropfile& f, const char (&name)[dropnamesize]) {
    setfinal(f, name);
    std::snprintf(f.tmp, sizeof f.tmp, "%s%.*s%s%.*s", f.prefix, static_cast<int>(tmplead.size()),
                  tmplead.data(), f.name, static_cast<int>(tmpsuffix.size()), tmpsuffix.data());
}

bool exists(const char* path) {
    struct stat st;
    return sysstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Starts the writeback of what was written since the last call once that is writebackstep or
// more; the fsync at the end still decides whether the file is kept.
void handon(int fd) {
    if (written - handed < writebackstep) return;
    syssyncrange(fd, handed, written - handed, SYNC_FILE_RANGE_WRITE);
    handed = written;
}

// False once the file system's free space has fallen below its reserve (looked at whenever
// another reservestep has been written).
bool keepsreserve(const char* path) {
    if (written - checked < reservestep) return true;
    checked = written - written % reservestep;
    struct statvfs fs {};
    if (sysstatvfs(path, &fs) != 0) return true;  // no figures: the writes themselves will tell
    unsigned long long size = static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize;
    unsigned long long avail = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    unsigned long long reserve = size / reservediv < reservemax ? size / reservediv : reservemax;
    return avail >= reserve;
}

// Bytes that went to the file: its size, and its sum as they are stored (never read back).
void stored(dropfile& f, std::string_view bytes) {
    f.size += bytes.size();
    if (f.summing) f.sum = crc32c(f.sum, bytes);
}

bool flushbuf(dropfile& f) {
    brkcheck();
    if (!f.failed && f.used > 0) {
        if (writefull(f.fd.get(), f.buf, f.used)) {
            stored(f, {f.buf, f.used});
            written += static_cast<off_t>(f.used);
            handon(f.fd.get());
            if (!keepsreserve(f.tmp)) {
                f.failed = true;
                f.err = ENOSPC;
            }
        } else {
            f.failed = true;
            f.err = errno;
        }
    }
    f.used = 0;
    return !f.failed;
}

// A temporary name as setnames makes them: only these does the sweep remove.
bool ourtmp(std::string_view n) {
    if (n.size() != tmpnamelen || !n.starts_with(tmplead) || !n.ends_with(tmpsuffix)) return false;
    return isdropname(n.substr(tmplead.size(), dropnamesize - 1));
}

}  // namespace

dropres dropopen(dropfile& f, const char* popplace, dropdrawfn draw) {
    armclean();
    dropprefix(popplace, f.prefix);
    f.used = 0;
    f.failed = false;
    f.err = 0;
    f.size = 0;
    f.sum = crc32cstart;
    written = handed = checked = 0;
    for (int tries = 0; tries < dropdraws; ++tries) {
        char name[dropnamesize];
        draw(name);
        setnames(f, name);
        if (exists(f.path)) continue;
        int fd = sysopen(f.tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, dropmode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            f.err = errno;
            return dropres::noopen;
        }
        f.fd.reset(fd);
        liveadd(f.tmp);
        return dropres::ok;
    }
    return dropres::noopen;
}

bool dropput(dropfile& f, std::string_view text, bool ended) {
    if (f.failed) return false;
    std::size_t need = text.size() + (ended ? 2 : 0);
    if (f.used + need > sizeof f.buf && !flushbuf(f)) return false;
    if (need > sizeof f.buf) {
        // Only a caller with pieces larger than the buffer comes here; write them straight out.
        brkcheck();
        if (!writefull(f.fd.get(), text.data(), text.size()) ||
            (ended && !writefull(f.fd.get(), "\r\n", 2))) {
            f.failed = true;
            f.err = errno;
        } else {
            stored(f, text);
            if (ended) stored(f, "\r\n");
            written += static_cast<off_t>(need);
        }
        if (!f.failed && !keepsreserve(f.tmp)) {
            f.failed = true;
            f.err = ENOSPC;
        }
        return !f.failed;
    }
    std::memcpy(f.buf + f.used, text.data(), text.size());
    f.used += text.size();
    if (ended) {
        f.buf[f.used++] = '\r';
        f.buf[f.used++] = '\n';
    }
    return true;
}

namespace {

// Gives a flushed and closed temporary file its ".POP" name, never replacing a file; false when
// it cannot (the caller removes it).
template <typename F>
bool givename(F& f, dropdrawfn draw) {
    for (int tries = 0; tries < dropdraws; ++tries) {
        int err = renamenew(f.tmp, f.path, linkleft::both);
        if (err == 0) {
            livedrop(f.tmp);
            return true;
        }
        if (err != EEXIST) {
            f.err = err;
            break;
        }
        // Another file took the name since it was drawn: the message gets a new one.
        char name[dropnamesize];
        draw(name);
        setfinal(f, name);
    }
    return false;
}

}  // namespace

dropres dropcommit(dropfile& f, dropdrawfn draw) {
    bool ok = flushbuf(f);
    if (ok && sysfsync(f.fd.get()) != 0) {
        ok = false;
        f.err = errno;
    }
    if (!f.fd.close() && ok) {
        ok = false;
        f.err = errno;
    }
    if (!ok || !givename(f, draw)) {
        dropabandon(f);
        return dropres::writeerr;
    }
    return dropres::ok;
}

void dropabandon(dropfile& f) {
    f.fd.reset();
    f.used = 0;
    if (f.tmp[0]) {
        sysunlink(f.tmp);
        livedrop(f.tmp);
    }
}

dropres drophand(dropfile& f, drophold& h, bool writeback) {
    if (!flushbuf(f)) {
        dropabandon(f);
        return dropres::writeerr;
    }
    if (writeback && written > handed)
        syssyncrange(f.fd.get(), handed, written - handed, SYNC_FILE_RANGE_WRITE);
    handed = written;
    h.fd = std::move(f.fd);
    std::memcpy(h.prefix, f.prefix, sizeof h.prefix);
    std::memcpy(h.name, f.name, sizeof h.name);
    std::memcpy(h.path, f.path, sizeof h.path);
    std::memcpy(h.tmp, f.tmp, sizeof h.tmp);
    h.size = f.size;
    h.sum = f.sum;
    f.tmp[0] = '\0';  // the file is h's now: abandoning f must not remove it
    return dropres::ok;
}

dropres dropseal(drophold& h, dropdrawfn draw) {
    h.err = 0;
    bool ok = sysfsync(h.fd.get()) == 0;
    if (!ok) h.err = errno;
    if (!h.fd.close() && ok) {
        ok = false;
        h.err = errno;
    }
    if (!ok || !givename(h, draw)) {
        dropabandon(h);
        return dropres::writeerr;
    }
    return dropres::ok;
}

void dropabandon(drophold& h) {
    h.fd.reset();
    if (h.tmp[0]) {
        sysunlink(h.tmp);
        livedrop(h.tmp);
    }
    h.tmp[0] = '\0';
}

int dropsweep(const char* popplace) {
    char prefix[dropprefixsize];
    dropprefix(popplace, prefix);
    DIR* d = sysopendir(dirhere(prefix));
    if (!d) return 0;
    int removed = 0;
    while (dirent* e = readdir(d)) {
        if (!ourtmp(e->d_name)) continue;
        char path[droppathsize];
        std::snprintf(path, sizeof path, "%s%.*s", prefix, static_cast<int>(tmpnamelen), e->d_name);
        if (sysunlink(path) == 0) ++removed;
    }
    closedir(d);
    return removed;
}
