// SPDX-License-Identifier: MIT
#include "linebuf.h"

#include <cstring>

std::span<char> lbroom(linebuf& b) {
    if (b.head == b.tail) {
        b.head = b.tail = 0;
    } else if (b.head > 0 && rbufsize - b.tail < rreadmin) {
        std::memmove(b.data, b.data + b.head, b.tail - b.head);
        b.tail -= b.head;
        b.head = 0;
    }
    return {b.data + b.tail, rbufsize - b.tail};
}

void lbfill(linebuf& b, std::size_t n) { b.tail += n; }

// Drops the NUL and LF that the previous line's end may have left at the front.
static void lbtrim(linebuf& b) {
    while (b.skip != lbskip::none && b.head < b.tail) {
        char c = b.data[b.head];
        if (b.skip == lbskip::aftercr) {
            if (c == '\0') ++b.head;
            b.skip = lbskip::front;
            continue;
        }
        if (c == '\n' || c == '\0') ++b.head;
        b.skip = lbskip::none;
    }
}

void lbsetmode(linebuf& b, lbmode mode) {
    b.mode = mode;
    b.crfree = 0;
    b.crat = lbnocr;
}

// Where the first CR LF stands from head within the first lim bytes, or lbnocr; crfree keeps how
// far no CR LF can start, so that bytes arriving one by one are not searched again.
static std::size_t findcrlf(linebuf& b, std::size_t lim) {
    const char* p = b.data + b.head;
    std::size_t i = b.crfree;
    while (i + 1 < lim) {
        const void* cr = std::memchr(p + i, '\r', lim - 1 - i);
        if (!cr) {
            i = lim - 1;
            break;
        }
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(cr) - p);
        if (p[at + 1] == '\n') return at;
        i = at + 1;
    }
    if (i > b.crfree) b.crfree = i;
    return lbnocr;
}

static bool bodyready(linebuf& b) {
    if (b.crat != lbnocr) return true;
    std::size_t n = lbcount(b);
    b.crat = findcrlf(b, n < rbodyscan ? n : rbodyscan);
    return b.crat != lbnocr || n >= rbodyscan;
}

// A body line up to its CR LF, or a piece of rlinemax bytes of a longer one: a piece never ends
// between the CR and the LF of a line end, since a CR LF up to rlinemax is found first.
static std::string_view bodyview(linebuf& b, bool* ended) {
    bodyready(b);
    const char* p = b.data + b.head;
    bool whole = b.crat != lbnocr;
    std::size_t len = whole ? b.crat : rlinemax;
    b.head += len + (whole ? 2 : 0);
    b.skip = lbskip::none;
    b.crfree = 0;
    b.crat = lbnocr;
    if (ended) *ended = whole;
    return {p, len};
}

bool lbready(linebuf& b) {
    lbtrim(b);
    if (b.mode == lbmode::body) return bodyready(b);
    std::size_t n = lbcount(b);
    if (b.crat != lbnocr) return true;
    if (b.crfree < n) {
        const char* from = b.data + b.head + b.crfree;
        if (const void* cr = std::memchr(from, '\r', n - b.crfree)) {
            b.crat = b.crfree + static_cast<std::size_t>(static_cast<const char*>(cr) - from);
            return true;
        }
        b.crfree = n;
    }
    return n >= rscanmax;
}

std::string_view lbview(linebuf& b, bool* ended) {
    lbtrim(b);
    if (b.mode == lbmode::body) return bodyview(b, ended);
    const char* p = b.data + b.head;
    std::size_t n = lbcount(b) < rscanmax ? lbcount(b) : rscanmax;
    const char* cr = nullptr;  // the first CR within the n bytes, from what lbready found
    if (b.crat != lbnocr) {
        if (b.crat < n) cr = p + b.crat;
    } else if (b.crfree < n) {
        cr = static_cast<const char*>(std::memchr(p + b.crfree, '\r', n - b.crfree));
    }
    std::size_t upto = cr ? static_cast<std::size_t>(cr - p) : n;
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', upto));
    std::size_t len;
    bool whole = true;
    if (lf) {
        len = static_cast<std::size_t>(lf - p);
        b.head += len + 1;
        b.skip = lbskip::front;
    } else if (cr) {
        len = upto;
        b.head += len + 1;
        b.skip = lbskip::aftercr;
    } else {
        len = n < rlinemax ? n : rlinemax;
        b.head += len;
        b.skip = lbskip::none;
        whole = false;
    }
    b.crfree = 0;
    b.crat = lbnocr;
    if (ended) *ended = whole;
    return {p, len};
}

std::size_t lbtake(linebuf& b, char* out, bool* ended) {
    std::string_view line = lbview(b, ended);
    std::memcpy(out, line.data(), line.size());
    out[line.size()] = '\0';
    return line.size();
}

std::string_view lbrun(linebuf& b) {
    if (b.mode != lbmode::body) return {};
    lbtrim(b);
    const char* p = b.data + b.head;
    const std::size_t n = lbcount(b);
    std::size_t end = 0;  // one past the CR LF of the last line taken
    std::size_t at = 0;   // where the search for the current line's CR LF goes on
    while (end < n && p[end] != '.') {
        const void* lf = std::memchr(p + at, '\n', n - at);
        if (!lf) break;
        std::size_t i = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
        at = i + 1;
        if (i > end && p[i - 1] == '\r') end = at;  // a lone LF stays in its line
    }
    if (end == 0) return {};
    b.head += end;
    b.crfree = 0;
    b.crat = lbnocr;
    return {p, end};
}

std::size_t lbowed(linebuf& b) {
    lbtrim(b);
    return lbcount(b);
}

void lbdiscard(linebuf& b) {
    b.head = b.tail = b.crfree = 0;
    b.crat = lbnocr;
}
