// SPDX-License-Identifier: MIT
#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfgdir.h"
#include "dirpath.h"
#include "fdhold.h"
#include "fdio.h"
#include "sysio.h"

#ifndef QM_CRYPTIC_KEY
#define QM_CRYPTIC_KEY 0xA5
#endif

namespace {

constexpr unsigned char crypkey = QM_CRYPTIC_KEY;
constexpr char cfgname[] = "POP.CFG";

// Terminates a text field inside its array, so that no reader runs past it.
void cfgterm(char* field, std::size_t size) { field[size - 1] = '\0'; }

// Zeros the bytes behind a field's terminator.
void cfgzero(char* field, std::size_t size) {
    std::size_t len = strnlen(field, size);
    if (len < size) std::memset(field + len, 0, size - len);
}

// The directory part of path ("." for a bare name), for flushing a rename to disk.
void dirof(const char* path, char (&dir)[cfgpathsize]) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(dir, ".");
    } else if (slash == path) {
        std::strcpy(dir, "/");
    } else {
        std::size_t n = static_cast<std::size_t>(slash - path);
        std::memcpy(dir, path, n);
        dir[n] = '\0';
    }
}

}  // namespace

bool cfgpath(char (&path)[cfgpathsize]) { return dirjoin(cfgdir(), cfgname, path); }

void cfgclear(config& cfg, std::int16_t askpass) {
    eachtext(cfg, [](char* f, std::size_t) { f[0] = '\0'; });
    cfg.askpass.set(askpass);
}

cfgload loadconfig(config& cfg, char (&path)[cfgpathsize], bool unscramble, int* why) {
    int err = 0;
    if (!why) why = &err;
    *why = 0;
    if (!cfgpath(path)) return cfgload::toolong;
    // Opened without waiting, so that a FIFO of that name cannot hang the program; only a regular
    // file counts as POP.CFG.
    fdhold fd(sysopen(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || sysfstat(fd.get(), &st) != 0) {
        *why = errno;
        return cfgload::missing;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? EISDIR : 0;
        return cfgload::missing;
    }
    // Read into a copy first: a directory or unreadable file must not leave cfg half-written.
    config rec;
    ssize_t n = readfull(fd.get(), &rec, sizeof rec);
    if (n < 0) {
        *why = errno;
        return cfgload::shortfile;
    }
    std::memcpy(&cfg, &rec, static_cast<std::size_t>(n));
    if (n < static_cast<ssize_t>(sizeof rec)) return cfgload::shortfile;
    if (unscramble) cryptic(cfg.poppass);
    eachtext(cfg, cfgterm);
    return cfgload::good;
}

cfgsave saveconfig(const config& cfg, const char* path) {
    struct stat st;
    bool replacing = sysstatat(AT_FDCWD, path, &st, 0) == 0;
    if (replacing) {
        // A file without any write permission bit is read-only, for root as well.
        if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
            access(path, W_OK) != 0)
            return cfgsave::nocreate;
    }
    char tmp[cfgpathsize + 8];
    std::snprintf(tmp, sizeof tmp, "%s.new", path);
    fdhold fd(sysopen(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.ok()) return cfgsave::nocreate;
    fchmod(fd.get(), 0600);
    // The replacement keeps the old file's owner and group, as a file written in place would.
    if (replacing && fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
        // Only root may give a file to another owner (anyone else gets EPERM), and an owner
        // outside a user namespace's map cannot be given at all (EINVAL): the new file then
        // belongs to the one who saved it, 0600 as always, and the save goes on.
    }

    config rec = cfg;
    eachtext(rec, cfgzero);
    cryptic(rec.poppass);
    bool ok = writefull(fd.get(), &rec, sizeof rec) && sysfsync(fd.get()) == 0;
    ok = fd.close() && ok;
    if (!ok || sysrename(tmp, path, 0) != 0) {
        sysunlink(tmp);
        return cfgsave::writeerr;
    }
    char dir[cfgpathsize];
    dirof(path, dir);
    fdhold dfd(sysopen(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.ok()) (void)sysfsync(dfd.get());
    return cfgsave::written;
}

void cryptic(char* poppass) {
    for (std::size_t i = 0; i < cfgpasssize; ++i)
        poppass[i] = static_cast<char>(static_cast<unsigned char>(poppass[i]) ^ crypkey);
}

bool hasbreak(std::string_view setting) { return setting.find_first_of("\r\n") != std::string_view::npos; }
