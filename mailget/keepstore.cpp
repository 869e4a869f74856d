// SPDX-License-Identifier: MIT
#include "keepstore.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "crc32c.h"
#include "dirpath.h"
#include "dropname.h"
#include "fdhold.h"
#include "fdio.h"
#include "sysio.h"
#include "textkit.h"

namespace {

constexpr std::string_view headword = "mailget keep";
constexpr std::size_t sumdigits = 8;  // a CRC-32C in hexadecimal
constexpr std::size_t readsize = 64 * 1024;

bool plainbyte(unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' ||
           b == '-' || b == '_' || b == '@' || b == '+';
}

std::string acctform(std::string_view acct) {
    std::string out;
    for (char ch : acct) {
        auto b = static_cast<unsigned char>(ch);
        if (plainbyte(b)) {
            out += ch;
        } else {
            out += '%';
            out += hexupper[b >> 4];
            out += hexupper[b & 0xf];
        }
    }
    return out;
}

bool sumfield(std::string_view s, std::uint32_t& out) {
    std::uint64_t v = 0;
    if (s.size() != sumdigits || !hexnum(s, v, hexcase::lower)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// The fields of a line split at single spaces; false unless there are exactly n.
template <std::size_t n>
bool fields(std::string_view line, std::string_view (&f)[n]) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t sp = line.find(' ', at);
        if ((sp == std::string_view::npos) != (i + 1 == n)) return false;
        f[i] = line.substr(at, sp == std::string_view::npos ? sp : sp - at);
        if (f[i].empty()) return false;
        at = sp + 1;
    }
    return true;
}

bool entryline(std::string_view line, keepentry& e) {
    std::string_view f[6];
    std::uint64_t size, since;
    if (!fields(line, f) || f[0] != "K" || !uidok(f[1]) || !plaindec(f[2], INT64_MAX, size) ||
        !sumfield(f[3], e.head) || !plaindec(f[4], INT64_MAX, since) || (f[5] != "s" && f[5] != "o"))
        return false;
    e.uid = std::string(f[1]);
    e.size = size;
    e.since = static_cast<std::int64_t>(since);
    e.oversized = f[5] == "o";
    return true;
}

void putline(std::string& out, const keepentry& e) {
    char line[keeplinemax];
    int n = std::snprintf(line, sizeof line, "K %s %" PRIu64 " %08" PRIx32 " %" PRId64 " %c\n", e.uid.c_str(),
                          e.size, e.head, e.since, e.oversized ? 'o' : 's');
    out.append(line, static_cast<std::size_t>(n));
}

bool readall(const char* path, std::string& out, keepload& why) {
    fdhold fd(sysopen(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
        why = errno == ENOENT ? keepload::fresh : keepload::unreadable;
        return false;
    }
    struct stat st;
    if (sysfstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = keepload::unreadable;
        return false;
    }
    std::vector<char> buf(readsize);
    for (;;) {
        ssize_t got = sysread(fd.get(), buf.data(), buf.size());
        if (got < 0) {
            why = keepload::unreadable;
            return false;
        }
        if (got == 0) return true;
        if (out.size() + static_cast<std::size_t>(got) > keepbytesmax) {
            why = keepload::toobig;
            return false;
        }
        out.append(buf.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

namespace {

keepload parse(std::string_view bytes, std::string_view account, std::vector<keepentry>& entries) {
    if (bytes.size() > keepbytesmax) return keepload::toobig;
    char head[keeplinemax];
    int hn = std::snprintf(head, sizeof head, "%.*s %d %s\n", static_cast<int>(headword.size()),
                           headword.data(), keepversion, acctform(account).c_str());
    if (bytes.substr(0, static_cast<std::size_t>(hn)) != std::string_view(head, static_cast<std::size_t>(hn)))
        return keepload::damaged;
    std::size_t at = static_cast<std::size_t>(hn);
    for (;;) {
        std::size_t nl = bytes.find('\n', at);
        if (nl == std::string_view::npos) return keepload::damaged;  // no last line
        std::string_view line = bytes.substr(at, nl - at);
        if (line.size() >= keeplinemax) return keepload::toobig;
        if (!line.empty() && line[0] == 'S') {
            std::string_view f[3];
            std::uint64_t n;
            std::uint32_t sum;
            if (nl + 1 != bytes.size() || !fields(line, f) || f[0] != "S" ||
                !plaindec(f[1], keepentriesmax, n) || n != entries.size() || !sumfield(f[2], sum) ||
                crc32c(crc32cstart, bytes.substr(0, at)) != sum) {
                entries.clear();
                return keepload::damaged;
            }
            return keepload::loaded;
        }
        keepentry e;
        if (entries.size() >= keepentriesmax) {
            entries.clear();
            return keepload::toobig;
        }
        if (!entryline(line, e) || (!entries.empty() && entries.back().uid >= e.uid)) {
            entries.clear();
            return keepload::damaged;
        }
        entries.push_back(std::move(e));
        at = nl + 1;
    }
}

}  // namespace

keepload keepparse(std::string_view bytes, std::string_view account, std::vector<keepentry>& entries) {
    entries.clear();
    keepload r = parse(bytes, account, entries);
    if (r != keepload::loaded) entries.clear();  // nothing of a store that is not used
    return r;
}

std::string keepbytes(const std::vector<keepentry>& entries, std::string_view account) {
    std::string out;
    out.reserve(64 + entries.size() * 48);
    out.append(headword).append(" ").append(std::to_string(keepversion)).append(" ");
    out.append(acctform(account)).append("\n");
    for (const keepentry& e : entries) putline(out, e);
    char last[64];
    int n =
        std::snprintf(last, sizeof last, "S %zu %08" PRIx32 "\n", entries.size(), crc32c(crc32cstart, out));
    out.append(last, static_cast<std::size_t>(n));
    return out;
}

keepload keepopen(keepstore& k, const char* popplace, std::string_view account) {
    k = keepstore{};
    if (account.empty() || account.size() > keepacctmax || account.find('\0') != std::string_view::npos)
        return keepload::noaccount;
    char prefix[dropprefixsize];
    dropprefix(popplace, prefix);
    k.account = std::string(account);
    k.path = std::string(prefix) + std::string(keepname) + acctform(account);
    std::string bytes;
    keepload why = keepload::loaded;
    if (!readall(k.path.c_str(), bytes, why)) return why;
    keepload r = keepparse(bytes, account, k.entries);
    if (r != keepload::loaded) k.entries.clear();
    return r;
}

const keepentry* keepfind(const keepstore& k, std::string_view uid) {
    auto it = std::lower_bound(k.entries.begin(), k.entries.end(), uid,
                               [](const keepentry& e, std::string_view u) { return e.uid < u; });
    return it != k.entries.end() && it->uid == uid ? &*it : nullptr;
}

bool keepsave(const keepstore& k, const std::vector<keepentry>& entries) {
    if (k.path.empty()) return false;
    const std::string fresh = k.path + std::string(keepnewsuffix);
    sysunlink(fresh.c_str());  // one a killed run left
    fdhold fd(sysopen(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keepmode));
    if (!fd.ok()) return false;
    const std::string bytes = keepbytes(entries, k.account);
    bool ok = writefull(fd.get(), bytes.data(), bytes.size()) && sysfsync(fd.get()) == 0;
    ok = fd.close() && ok;
    if (!ok || sysrename(fresh.c_str(), k.path.c_str(), 0) != 0) {
        sysunlink(fresh.c_str());
        return false;
    }
    std::string dir = k.path.substr(0, k.path.rfind('/') + 1);
    return dirsync(dir.c_str());
}

void headfeed(headsum& h, std::string_view text, bool ended) {
    if (h.done) return;
    h.sum = crc32c(h.sum, text);
    if (ended) h.sum = crc32c(h.sum, std::string_view("\r\n"));
    if (ended && h.linestart && text.empty()) h.done = true;
    h.linestart = ended;
}

void headrun(headsum& h, std::string_view run) {
    while (!h.done && !run.empty()) {
        std::size_t end = run.find("\r\n");
        if (end == std::string_view::npos) {  // not a whole line: as a piece that goes on
            headfeed(h, run, false);
            return;
        }
        headfeed(h, run.substr(0, end), true);
        run.remove_prefix(end + 2);
    }
}
