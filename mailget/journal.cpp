// SPDX-License-Identifier: MIT
#include "journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>

#include "crc32c.h"
#include "dirpath.h"
#include "fdio.h"
#include "sysio.h"
#include "textkit.h"
#include "uidlist.h"

namespace {

// ---- the lines ----

// The longest entry: "E", a run, an account of jnlacctmax bytes each as %XX, an id, a name, a
// size of 20 digits, two sums and the spaces and the line end come to 285 bytes.
constexpr std::size_t linemax = 320;
constexpr std::size_t sumdigits = 8;  // a CRC-32C in hexadecimal
constexpr char entrykind = 'E';
constexpr char markkind = 'C';
constexpr unsigned char firstplain = 0x21;  // "!": ids and account bytes from here ...
constexpr unsigned char lastplain = 0x7e;   // ... to "~" stand as they are

// A space falls outside the range because it separates the fields of a line, and "%" is left out
// because it opens an escape.
bool plainbyte(unsigned char b) { return b >= firstplain && b <= lastplain && b != '%'; }

std::size_t putacct(char* out, std::string_view acct) {
    std::size_t n = 0;
    for (char ch : acct) {
        auto b = static_cast<unsigned char>(ch);
        if (plainbyte(b)) {
            out[n++] = ch;
        } else {
            out[n++] = '%';
            out[n++] = hexupper[b >> 4];
            out[n++] = hexupper[b & 0xf];
        }
    }
    return n;
}

// The account written by putacct, back; false for anything putacct does not write.
bool getacct(std::string_view field, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto b = static_cast<unsigned char>(field[i]);
        if (b == '%') {
            if (i + 2 >= field.size()) return false;
            int hi = hexdigit(field[i + 1], hexcase::upper), lo = hexdigit(field[i + 2], hexcase::upper);
            if (hi < 0 || lo < 0) return false;
            auto v = static_cast<unsigned char>(hi << 4 | lo);
            if (plainbyte(v) || v == 0) return false;
            out += static_cast<char>(v);
            i += 2;
        } else if (plainbyte(b)) {
            out += field[i];
        } else {
            return false;
        }
    }
    return !out.empty() && out.size() <= jnlacctmax;
}

// A sum as the journal writes it: sumdigits lower-case hexadecimal digits.
bool gethex(std::string_view s, std::uint32_t& out) {
    std::uint64_t v = 0;
    if (s.size() != sumdigits || !hexnum(s, v, hexcase::lower)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}
// The line's check behind its text: " %08x\n"; the length of the whole.
std::size_t sealline(char (&line)[linemax], std::size_t n) {
    std::uint32_t check = crc32c(crc32cstart, {line, n});
    return n + static_cast<std::size_t>(std::snprintf(line + n, linemax - n, " %08x\n", check));
}

// With the check the line has eight fields, the number takeline asks for. The id and the name go
// in as they are, so they must already have passed uidok and isdropname: a space inside one would
// shift the fields.
std::size_t entryline(char (&line)[linemax], std::uint32_t run, std::string_view acct, std::string_view uid,
                      std::string_view name, std::uint64_t size, std::uint32_t sum) {
    std::size_t n = static_cast<std::size_t>(std::snprintf(line, linemax, "%c %u ", entrykind, run));
    n += putacct(line + n, acct);
    n += static_cast<std::size_t>(std::snprintf(
        line + n, linemax - n, " %.*s %.*s %llu %08x", static_cast<int>(uid.size()), uid.data(),
        static_cast<int>(name.size()), name.data(), static_cast<unsigned long long>(size), sum));
    return sealline(line, n);
}

std::size_t markline(char (&line)[linemax], std::uint32_t run) {
    std::size_t n = static_cast<std::size_t>(std::snprintf(line, linemax, "%c %u", markkind, run));
    return sealline(line, n);
}

// ---- reading the journal ----

enum class readres {
    none,        // there is no journal
    whole,       // read to its end
    torn,        // read, but for a last line without its line end
    damaged,     // a line is not one the journal writes
    unreadable,  // it cannot be opened or read, or it is not a plain file
};

// What a load gathers besides the entries.
struct loadstate {
    std::map<std::string, std::uint32_t, std::less<>> acctof;
    std::map<std::uint32_t, std::uint64_t> lastmark;  // run to the place of its last checkpoint
    // Runs parallel to j.entries only until jnlopen sorts them.
    std::vector<std::uint64_t> places;                // of each entry, in the order read
    std::uint64_t place = 0;                          // lines read so far
    // Taken from entries and checkpoints alike; the new run gets the number after it.
    std::uint32_t maxrun = 0;
};

constexpr std::size_t fieldsmax = 9;  // more than any line the journal writes has

// The fields of a line into f, and their number; fieldsmax + 1 for a line with more than f holds
// (f then holds its first fieldsmax).
std::size_t split(std::string_view line, std::string_view (&f)[fieldsmax]) {
    std::size_t n = 0, at = 0;
    for (;;) {
        std::size_t sp = line.find(' ', at);
        if (n == fieldsmax) return n + 1;
        f[n++] = line.substr(at, sp == std::string_view::npos ? sp : sp - at);
        if (sp == std::string_view::npos) return n;
        at = sp + 1;
    }
}

bool takeline(journal& j, loadstate& ls, std::string_view line) {
    std::string_view f[fieldsmax];
    std::size_t n = split(line, f);
    std::uint32_t check;
    if (n < 3 || n > fieldsmax || !gethex(f[n - 1], check)) return false;
    std::size_t body = line.size() - sumdigits - 1;
    if (crc32c(crc32cstart, {line.data(), body}) != check) return false;
    std::uint64_t run;
    if (f[0].size() != 1 || !plaindec(f[1], UINT32_MAX - 1, run) || run == 0) return false;
    ls.maxrun = std::max(ls.maxrun, static_cast<std::uint32_t>(run));
    ++ls.place;
    if (f[0][0] == markkind && n == 3) {
        ls.lastmark[static_cast<std::uint32_t>(run)] = ls.place;
        return true;
    }
    if (f[0][0] != entrykind || n != 8 || j.entries.size() >= jnlentriesmax) return false;
    jnlentry e;
    std::string acct;
    std::uint64_t size;
    if (!getacct(f[2], acct) || !uidok(f[3]) || !isdropname(f[4]) || !plaindec(f[5], INT64_MAX, size) ||
        !gethex(f[6], e.sum))
        return false;
    e.run = static_cast<std::uint32_t>(run);
    std::memcpy(e.uid, f[3].data(), f[3].size());
    std::memcpy(e.name, f[4].data(), f[4].size());
    e.size = size;
    e.hash = uidhash(f[3]);
    auto [it, added] = ls.acctof.try_emplace(acct, static_cast<std::uint32_t>(j.accounts.size()));
    if (added) j.accounts.push_back(acct);
    e.acct = it->second;
    j.entries.push_back(e);
    ls.places.push_back(ls.place);
    return true;
}

readres readjournal(journal& j, loadstate& ls) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO,
    // which the test for a plain file then turns away.
    fdhold fd(sysopen(j.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return errno == ENOENT ? readres::none : readres::unreadable;
    struct stat st;
    if (sysfstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return readres::unreadable;
    std::vector<char> buf(jnlbufsize);
    char line[linemax];
    std::size_t used = 0;
    for (;;) {
        ssize_t got = sysread(fd.get(), buf.data(), buf.size());
        if (got < 0) return readres::unreadable;
        if (got == 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            char ch = buf[i];
            if (ch != '\n') {
                // line and used outlive a single read, so a line may straddle two buffers. One
                // that outgrows linemax cannot come from entryline or markline.
                if (used == sizeof line) return readres::damaged;
                line[used++] = ch;
                continue;
            }
            if (!takeline(j, ls, {line, used})) return readres::damaged;
            used = 0;
        }
    }
    // Bytes left over are a last line whose append was cut short. It is dropped, and the entries
    // before it stay in j.
    return used ? readres::torn : readres::whole;
}

// ---- writing ----

bool openappend(journal& j) {
    // When this fails j.on stays as it is, so jnlknown still answers while jnladd and jnlmark
    // return off.
    j.fd.reset(sysopen(j.path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, jnlmode));
    j.writable = j.fd.ok();
    return j.writable;
}

// After a failed write half a line may end the file. Another append would join on to it and make a
// line whose check fails, which costs the whole journal at the next load; left alone, it is merely
// a torn last line.
void stopwriting(journal& j) {
    j.fd.reset();
    j.writable = false;
}

// Bytes gathered for one write to a journal written afresh.
struct outbuf {
    // The descriptor belongs to the caller, who must also call flush after the last put before
    // looking at ok. Once a write has failed, ok stays false and nothing more is written.
    int fd;
    std::vector<char> bytes;
    bool ok = true;
    void put(const char* p, std::size_t n) {
        if (bytes.size() + n > jnlbufsize) flush();
        bytes.insert(bytes.end(), p, p + n);
    }
    void flush() {
        ok = ok && writefull(fd, bytes.data(), bytes.size());
        bytes.clear();
    }
};

// The journal written afresh from the entries in memory: first those followed by their run's
// checkpoint, then one checkpoint for each of their runs, then the others, so that each entry keeps
// its standing. Written beside the journal, flushed and renamed over it.
bool rewrite(journal& j) {
    char fresh[droppathsize];
    std::snprintf(fresh, sizeof fresh, "%s%.*s", j.prefix, static_cast<int>(jnlnewname.size()),
                  jnlnewname.data());
    sysunlink(fresh);  // one a killed run left
    fdhold fd(sysopen(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, jnlmode));
    if (!fd.ok()) return false;
    outbuf out{fd.get(), {}};
    char line[linemax];
    std::vector<std::uint32_t> runs;
    for (bool confirmed : {true, false}) {
        for (const jnlentry& e : j.entries) {
            if (e.confirmed != confirmed) continue;
            out.put(line, entryline(line, e.run, j.accounts[e.acct], e.uid, e.name, e.size, e.sum));
            if (confirmed) runs.push_back(e.run);
        }
        if (!confirmed) break;
        std::sort(runs.begin(), runs.end());
        runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
        for (std::uint32_t r : runs) out.put(line, markline(line, r));
    }
    out.flush();
    bool ok = out.ok && sysfsync(fd.get()) == 0;
    ok = fd.close() && ok;
    if (!ok || sysrename(fresh, j.path, 0) != 0) {
        sysunlink(fresh);
        return false;
    }
    (void)dirsync(j.prefix);  // a lost flush brings back the old journal, which is read as before
    return true;
}

bool putline(journal& j, const char* line, std::size_t n) {
    if (writefull(j.fd.get(), line, n)) return true;
    stopwriting(j);
    return false;
}

// Whether the file of e is there with its size and sum; then it is flushed as well, since it may
// be on disk only in part when an earlier run was ended before its group's flush.
bool filewhole(const journal& j, const jnlentry& e) {
    char path[droppathsize];
    std::snprintf(path, sizeof path, "%s%s", j.prefix, e.name);
    fdhold fd(sysopen(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || sysfstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != e.size)
        return false;
    std::vector<char> buf(jnlbufsize);
    std::uint64_t seen = 0;
    std::uint32_t sum = crc32cstart;
    for (;;) {
        ssize_t got = sysread(fd.get(), buf.data(), buf.size());
        if (got < 0) return false;
        if (got == 0) break;
        seen += static_cast<std::uint64_t>(got);
        if (seen > e.size) return false;
        sum = crc32c(sum, {buf.data(), static_cast<std::size_t>(got)});
    }
    return seen == e.size && sum == e.sum && sysfsync(fd.get()) == 0;
}

// Both the sort in jnlopen and the search in jnlknown use this order; they must agree, or the
// search misses entries.
bool before(const jnlentry& a, std::uint32_t acct, std::uint64_t hash) {
    return a.acct != acct ? a.acct < acct : a.hash < hash;
}

}  // namespace

jnlload jnlopen(journal& j, const char* popplace, std::string_view account) {
    j = journal{};
    if (account.empty() || account.size() > jnlacctmax || account.find('\0') != std::string_view::npos)
        return jnlload::noaccount;
    std::memcpy(j.acct, account.data(), account.size());
    dropprefix(popplace, j.prefix);
    std::snprintf(j.path, sizeof j.path, "%s%.*s", j.prefix, static_cast<int>(jnlname.size()),
                  jnlname.data());

    loadstate ls;
    readres r = readjournal(j, ls);
    if ((r == readres::whole || r == readres::torn) && ls.maxrun == UINT32_MAX - 1)
        r = readres::damaged;  // no run number left
    // Entries read before the bad line are dropped too, and the file is kept under another name so
    // that a new journal can start. If the rename fails, j.on is not set and the run goes without
    // a journal.
    if (r == readres::damaged || r == readres::unreadable) {
        j.entries.clear();
        j.accounts.clear();
        char aside[droppathsize];
        std::snprintf(aside, sizeof aside, "%s%.*s", j.prefix, static_cast<int>(jnlasidename.size()),
                      jnlasidename.data());
        if (sysrename(j.path, aside, 0) != 0) return jnlload::lost;
        ls = loadstate{};
    }
    for (std::size_t i = 0; i < j.entries.size(); ++i) {
        auto m = ls.lastmark.find(j.entries[i].run);
        // A checkpoint covers only entries of its own run that stand before it: with run 5's
        // checkpoint at place 2, its entry at 1 is confirmed and its entry at 3 is not. This must
        // precede the sort, while places still matches the entries.
        j.entries[i].confirmed = m != ls.lastmark.end() && m->second > ls.places[i];
    }
    auto self = std::find(j.accounts.begin(), j.accounts.end(), account);
    // Worked out before the account is appended, which may move the list. For a new account it
    // equals the old length, just where emplace_back puts it.
    j.self = static_cast<std::uint32_t>(self - j.accounts.begin());
    if (self == j.accounts.end()) j.accounts.emplace_back(account);
    std::sort(j.entries.begin(), j.entries.end(), [](const jnlentry& a, const jnlentry& b) {
        if (a.acct != b.acct || a.hash != b.hash) return before(a, b.acct, b.hash);
        return std::strcmp(a.uid, b.uid) < 0;
    });
    // A number above all those read keeps this run's checkpoints from confirming entries left open
    // by earlier runs.
    j.run = ls.maxrun + 1;
    j.on = true;

    if (r == readres::torn) {
        // Appending behind a torn line would spoil the next entry, so the journal is opened for
        // writing only once it has been rewritten. Otherwise this run only looks things up.
        if (rewrite(j)) (void)openappend(j);
        return jnlload::torn;
    }
    (void)openappend(j);
    if (r == readres::none) return jnlload::fresh;
    return r == readres::whole ? jnlload::loaded : jnlload::setaside;
}

namespace {

// The look-up of jnlknown; with body, only entries of that size and sum answer.
jnlfind lookup(journal& j, std::string_view uid, const jnlbody* body, jnlentry* hit) {
    if (!j.on || !uidok(uid)) return jnlfind::absent;
    std::uint64_t h = uidhash(uid);
    auto first = std::lower_bound(j.entries.begin(), j.entries.end(), h,
                                  [&](const jnlentry& e, std::uint64_t v) { return before(e, j.self, v); });
    jnlfind found = jnlfind::absent;
    for (int pass = 0; pass < 2; ++pass) {  // one followed by a checkpoint first, then the others
        for (auto it = first; it != j.entries.end() && it->acct == j.self && it->hash == h; ++it) {
            if (it->used || uid != it->uid) continue;
            if (body && (it->size != body->size || it->sum != body->sum)) {
                found = jnlfind::differs;
                continue;
            }
            if (pass == 0 && it->confirmed) {
                it->used = true;
                if (hit) *hit = *it;
                return jnlfind::stored;
            }
            if (pass == 1 && !it->confirmed) {
                if (filewhole(j, *it)) {
                    it->used = true;
                    if (hit) *hit = *it;
                    return jnlfind::checked;
                }
                found = jnlfind::differs;
            }
        }
    }
    return found;
}

}  // namespace

jnlfind jnlknown(journal& j, std::string_view uid, jnlentry* hit) { return lookup(j, uid, nullptr, hit); }

jnlfind jnlknown(journal& j, std::string_view uid, const jnlbody& body, jnlentry* hit) {
    return lookup(j, uid, &body, hit);
}

jnlput jnladd(journal& j, std::string_view uid, std::string_view name, std::uint64_t size,
              std::uint32_t sum) {
    if (!j.writable) return jnlput::off;
    if (!uidok(uid) || !isdropname(name) || size > static_cast<std::uint64_t>(INT64_MAX))
        return jnlput::refused;
    char line[linemax];
    if (!putline(j, line, entryline(line, j.run, j.acct, uid, name, size, sum))) return jnlput::failed;
    j.pending = true;
    j.unflushed = true;
    return jnlput::ok;
}

jnlput jnlflush(journal& j) {
    if (!j.writable) return jnlput::off;
    if (!j.unflushed) return jnlput::ok;
    if (sysfdatasync(j.fd.get()) != 0) {
        stopwriting(j);
        return jnlput::failed;
    }
    j.unflushed = false;
    return jnlput::ok;
}

jnlput jnlmark(journal& j) {
    if (!j.writable) return jnlput::off;
    if (!j.pending) return jnlput::ok;
    char line[linemax];
    if (!putline(j, line, markline(line, j.run))) return jnlput::failed;
    if (sysfdatasync(j.fd.get()) != 0) {
        stopwriting(j);
        return jnlput::failed;
    }
    j.pending = false;
    j.unflushed = false;
    return jnlput::ok;
}

void jnlhalt(journal& j) { stopwriting(j); }

jnldrop jnlforget(journal& j) {
    if (!j.on) return jnldrop::off;
    stopwriting(j);
    std::erase_if(j.entries, [&](const jnlentry& e) { return e.acct == j.self; });
    if (j.entries.empty() && sysunlink(j.path) == 0) {
        (void)dirsync(j.prefix);  // a lost flush brings back the old journal, whose entries are checked
        return jnldrop::ok;
    }
    if (rewrite(j)) return jnldrop::ok;
    j.entries.clear();
    if (sysunlink(j.path) == 0 || errno == ENOENT) {
        (void)dirsync(j.prefix);
        return jnldrop::removed;
    }
    return jnldrop::failed;
}
