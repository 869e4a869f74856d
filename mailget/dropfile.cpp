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
void setfinal(dropfile& f, const char (&name)[dropnamesize]) {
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
void handon(dropwriter& w) {
    if (w.written - w.handed < writebackstep) return;
    syssyncrange(w.file.fd.get(), w.handed, w.written - w.handed, SYNC_FILE_RANGE_WRITE);
    w.handed = w.written;
}

// False once the file system's free space has fallen below its reserve (looked at whenever
// another reservestep has been written).
bool keepsreserve(dropwriter& w) {
    if (w.written - w.checked < reservestep) return true;
    w.checked = w.written - w.written % reservestep;
    struct statvfs fs {};
    if (sysstatvfs(w.file.tmp, &fs) != 0) return true;  // no figures: the writes themselves will tell
    unsigned long long size = static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize;
    unsigned long long avail = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    unsigned long long reserve = size / reservediv < reservemax ? size / reservediv : reservemax;
    return avail >= reserve;
}

// Bytes that went to the file: its size, and its sum as they are stored (never read back).
void stored(dropwriter& w, std::string_view bytes) {
    w.file.size += bytes.size();
    if (w.summing) w.file.sum = crc32c(w.file.sum, bytes);
}

void fail(dropwriter& w, int err) {
    w.failed = true;
    w.file.err = err;
}

bool flushbuf(dropwriter& w) {
    brkcheck();
    if (!w.failed && w.used > 0) {
        if (writefull(w.file.fd.get(), w.buf, w.used)) {
            stored(w, {w.buf, w.used});
            w.written += static_cast<std::int64_t>(w.used);
            handon(w);
            if (!keepsreserve(w)) fail(w, ENOSPC);
        } else {
            fail(w, errno);
        }
    }
    w.used = 0;
    return !w.failed;
}

// A temporary name as setnames makes them: only these does the sweep remove.
bool ourtmp(std::string_view n) {
    if (n.size() != tmpnamelen || !n.starts_with(tmplead) || !n.ends_with(tmpsuffix)) return false;
    return isdropname(n.substr(tmplead.size(), dropnamesize - 1));
}

}  // namespace

dropres dropopen(dropwriter& w, const char* popplace, dropdrawfn draw) {
    armclean();
    dropfile& f = w.file;
    dropprefix(popplace, f.prefix);
    w.used = 0;
    w.failed = false;
    w.written = w.handed = w.checked = 0;
    f.err = 0;
    f.size = 0;
    f.sum = crc32cstart;
    for (int tries = 0; tries < dropdraws; ++tries) {
        char name[dropnamesize];
        draw(name);
        setnames(f, name);
        if (exists(f.path)) continue;
        int fd = sysopen(f.tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, dropmode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            f.err = errno;
            break;
        }
        f.fd.reset(fd);
        liveadd(f.tmp);
        return dropres::ok;
    }
    f.tmp[0] = '\0';  // none was made: nothing is ours to remove
    return dropres::noopen;
}

bool dropput(dropwriter& w, std::string_view text, bool ended) {
    if (w.failed) return false;
    std::size_t need = text.size() + (ended ? 2 : 0);
    if (w.used + need > sizeof w.buf && !flushbuf(w)) return false;
    if (need > sizeof w.buf) {
        // Only a caller with pieces larger than the buffer comes here; write them straight out.
        brkcheck();
        if (!writefull(w.file.fd.get(), text.data(), text.size()) ||
            (ended && !writefull(w.file.fd.get(), "\r\n", 2))) {
            fail(w, errno);
        } else {
            stored(w, text);
            if (ended) stored(w, "\r\n");
            w.written += static_cast<std::int64_t>(need);
        }
        if (!w.failed && !keepsreserve(w)) fail(w, ENOSPC);
        return !w.failed;
    }
    std::memcpy(w.buf + w.used, text.data(), text.size());
    w.used += text.size();
    if (ended) {
        w.buf[w.used++] = '\r';
        w.buf[w.used++] = '\n';
    }
    return true;
}

namespace {

// Gives a flushed and closed temporary file its ".POP" name, never replacing a file; false when
// it cannot (the caller removes it).
bool givename(dropfile& f, dropdrawfn draw) {
    for (int tries = 0; tries < dropdraws; ++tries) {
        int err = renamenew(f.tmp, f.path, linkleft::both);
        if (err == 0) {
            livedrop(f.tmp);
            f.tmp[0] = '\0';  // named: nothing is left to remove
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

dropres drophand(dropwriter& w, dropfile& out, bool writeback) {
    if (!flushbuf(w)) {
        dropabandon(w.file);
        return dropres::writeerr;
    }
    dropfile& f = w.file;
    if (writeback && w.written > w.handed)
        syssyncrange(f.fd.get(), w.handed, w.written - w.handed, SYNC_FILE_RANGE_WRITE);
    w.handed = w.written;
    out.fd = std::move(f.fd);
    std::memcpy(out.prefix, f.prefix, sizeof out.prefix);
    std::memcpy(out.name, f.name, sizeof out.name);
    std::memcpy(out.path, f.path, sizeof out.path);
    std::memcpy(out.tmp, f.tmp, sizeof out.tmp);
    out.size = f.size;
    out.sum = f.sum;
    out.err = 0;
    out.flushed = false;
    f.tmp[0] = '\0';  // the file is out's now: abandoning w's must not remove it
    return dropres::ok;
}

void dropflush(dropfile& f) {
    f.err = sysfsync(f.fd.get()) == 0 ? 0 : errno ? errno : EIO;
    f.flushed = true;
}

dropres dropseal(dropfile& f, dropdrawfn draw) {
    if (!f.flushed) dropflush(f);
    f.flushed = false;
    bool ok = f.err == 0;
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

dropres dropcommit(dropwriter& w, dropdrawfn draw) {
    dropfile f;
    dropres r = drophand(w, f, false);
    if (r != dropres::ok) return r;
    r = dropseal(f, draw);
    w.file = std::move(f);
    return r;
}

void dropabandon(dropfile& f) {
    f.fd.reset();
    if (f.tmp[0]) {
        sysunlink(f.tmp);
        livedrop(f.tmp);
    }
    f.tmp[0] = '\0';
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
