// SPDX-License-Identifier: MIT
// Settings files: reads of a fixed buffer, each line gathered into a fixed line buffer, so that
// memory stays the same whatever a file holds.
#include "setfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fdhold.h"
#include "sysio.h"
#include "textkit.h"

namespace {

constexpr std::size_t readchunk = 4096;  // one read of a file; a settings file takes a few

constexpr char lf = '\n';
constexpr char cr = '\r';

// The line being gathered, and where it goes once it is whole.
struct linecut {
    std::string_view path;
    setsink sink;
    void* ctx;
    char text[setlinemax] = {};
    std::size_t len = 0;
    std::size_t number = 0;  // of the last line given
    bool cut = false;        // a character did not fit
    bool crheld = false;     // a CR came last: it is the line end's if an LF follows
    bool begun = false;      // a byte of the current line has come
};

void put(linecut& lc, char c) {
    if (lc.len < setlinemax) lc.text[lc.len++] = c;
    else lc.cut = true;
}

void give(linecut& lc, bool cut) {
    setline l{lc.path, ++lc.number, {lc.text, lc.len}, cut || lc.cut};
    lc.len = 0;
    lc.cut = lc.crheld = lc.begun = false;
    lc.sink(lc.ctx, l);
}

void feed(linecut& lc, std::string_view bytes) {
    for (char c : bytes) {
        if (c == lf) {
            give(lc, false);
            continue;
        }
        lc.begun = true;
        if (lc.crheld) put(lc, cr);
        lc.crheld = c == cr;
        if (!lc.crheld) put(lc, c);
    }
}

// The last line, when the text does not end with a line end. more: the file goes on beyond what
// was read. A CR at the very end is taken as a line end.
void finish(linecut& lc, bool more) {
    if (lc.begun) give(lc, more);
}

// Whether the file goes on after what has been read.
bool goeson(int fd) {
    char c;
    return sysread(fd, &c, 1) > 0;
}

bool seen(const setrun& run, fileid id) {
    return std::find(run.seen, run.seen + run.count, id) != run.seen + run.count;
}

// s without white space at either end.
std::string_view trimws(std::string_view s) { return trim(s, whitespace); }

bool commentsign(char c) { return c == '#' || c == ';'; }

// The value up to its comment: "#" or ";" outside double quotes starts one.
std::string_view uncomment(std::string_view v) {
    bool quoted = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '"') quoted = !quoted;
        else if (!quoted && commentsign(v[i])) return v.substr(0, i);
    }
    return v;
}

std::string_view unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return trimws(v.substr(1, v.size() - 2));
    return v;
}

// The key into p.key and everything after its "=" into rest.
setform keypart(std::string_view line, setpair& p, std::string_view& rest) {
    p = {};
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '=') {
            std::string_view key = trimws(line.substr(0, i));
            if (key.empty()) return setform::bad;
            p.key = key;
            rest = line.substr(i + 1);
            return setform::pair;
        }
        if (commentsign(line[i])) return trimws(line.substr(0, i)).empty() ? setform::blank : setform::bad;
    }
    return trimws(line).empty() ? setform::blank : setform::bad;
}

}  // namespace

setread setfileread(setrun& run, const char* path, setsink sink, void* ctx) {
    if (run.count >= setfilesmax) return setread::toomany;
    fdhold fd(sysopen(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.ok()) return setread::missing;
    return setfdread(run, fd.get(), path, sink, ctx);
}

setread setfdread(setrun& run, int fd, const char* path, setsink sink, void* ctx) {
    if (run.count >= setfilesmax) return setread::toomany;
    struct stat st {};
    if (sysfstat(fd, &st) != 0) return setread::missing;
    if (!S_ISREG(st.st_mode)) return setread::notfile;
    if (seen(run, idof(st))) return setread::again;
    run.seen[run.count++] = idof(st);

    linecut lc{path, sink, ctx};
    char buf[readchunk];
    std::size_t total = 0;
    while (total < setbytesmax) {
        ssize_t n = sysread(fd, buf, std::min(sizeof buf, setbytesmax - total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            finish(lc, true);
            return setread::failed;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        feed(lc, {buf, static_cast<std::size_t>(n)});
    }
    finish(lc, total == setbytesmax && goeson(fd));
    return setread::read;
}

void settextread(std::string_view path, std::string_view text, setsink sink, void* ctx) {
    linecut lc{path, sink, ctx};
    feed(lc, text.substr(0, setbytesmax));
    finish(lc, text.size() > setbytesmax);
}

setform setsplit(std::string_view line, setpair& p) {
    std::string_view rest;
    setform f = keypart(line, p, rest);
    if (f == setform::pair) p.value = unquote(trimws(uncomment(rest)));
    return f;
}

setform setsplitraw(std::string_view line, setpair& p) {
    std::string_view rest;
    setform f = keypart(line, p, rest);
    if (f == setform::pair) p.value = rest;
    return f;
}
