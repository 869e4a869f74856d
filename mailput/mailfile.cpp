// SPDX-License-Identifier: MIT
// The reading rules of a queued message file over a block buffer.
#include "mailfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sysio.h"

namespace {

constexpr int cr = 0x0d;
constexpr int lf = 0x0a;
constexpr int ctrlz = 0x1a;  // ends a DOS text file
constexpr int eof = -1;      // the end of the text (or a failed read: see mailfile::failed)

// Makes sure a byte stands in the buffer; false at the end.
bool fill(mailfile& f) {
    if (f.pos < f.len) return true;
    if (f.atend) return false;
    for (;;) {
        ssize_t n = sysread(f.fd.get(), f.buf, sizeof f.buf);
        if (n < 0) {
            f.failed = true;
            f.err = errno;
        }
        if (n <= 0) {
            f.atend = true;
            return false;
        }
        f.pos = 0;
        f.len = static_cast<std::size_t>(n);
        return true;
    }
}

// The next byte that counts, CRs dropped; eof at the physical end or at a Ctrl-Z.
int peekbyte(mailfile& f) {
    for (;;) {
        if (!fill(f)) return eof;
        int c = static_cast<unsigned char>(f.buf[f.pos]);
        if (c == cr) {
            ++f.pos;
            continue;
        }
        if (c == ctrlz) {
            f.atend = true;
            f.pos = f.len;
            return eof;
        }
        return c;
    }
}

int getbyte(mailfile& f) {
    int c = peekbyte(f);
    if (c != eof) ++f.pos;
    return c;
}

// Passes over the rest of a line, its LF included.
void skipline(mailfile& f) {
    for (;;) {
        int c = getbyte(f);
        if (c == eof || c == lf) return;
    }
}

// Reads the next piece of a line into p. False when the text is over before a new line begins.
bool readpiece(mailfile& f, mailpiece& p) {
    p.first = !f.midline;
    p.len = 0;
    p.ended = true;
    if (p.first && peekbyte(f) == eof) return false;
    for (;;) {
        int c = getbyte(f);
        if (c == eof || c == lf) break;
        if (c == 0) {  // the line's text ends here; the rest is not looked at
            skipline(f);
            break;
        }
        p.text[p.len++] = static_cast<char>(c);
        if (p.len == pieceroom) {
            int next = peekbyte(f);
            if (next == lf) ++f.pos;
            p.ended = next == lf || next == eof;
            break;
        }
    }
    p.text[p.len] = '\0';
    f.midline = !p.ended;
    return true;
}

bool blank(const mailpiece& p) {
    for (std::size_t i = 0; i < p.len; ++i) {
        unsigned char c = static_cast<unsigned char>(p.text[i]);
        if (c < 0x01 || c > 0x1f) return false;
    }
    return true;
}

// Reads a whole line; the text before its first NUL goes into out when it fits in max characters.
// Returns the length of that text, or max + 1 when it does not fit; -1 when the text is over.
long readwhole(mailfile& f, char* out, std::size_t max) {
    if (peekbyte(f) == eof) return -1;
    std::size_t n = 0;
    bool cut = false;
    for (;;) {
        int c = getbyte(f);
        if (c == eof || c == lf) break;
        if (c == 0) {
            skipline(f);
            break;
        }
        if (n < max) out[n] = static_cast<char>(c);
        else cut = true;
        ++n;
    }
    if (cut) return static_cast<long>(max + 1);
    out[n] = '\0';
    return static_cast<long>(n);
}

mailopen header(mailfile& f, char (&rcpt)[rcptmax + 1]) {
    long n = readwhole(f, rcpt, rcptmax);
    if (f.failed) return mailopen::cantopen;
    if (n < 0) return mailopen::empty;
    if (n > static_cast<long>(rcptmax)) return mailopen::badheader;
    // Line 2 is read and not used; a line whose first byte is NUL reads as empty and does not count.
    for (;;) {
        int c = peekbyte(f);
        if (f.failed) return mailopen::cantopen;
        if (c == eof) return mailopen::badheader;
        skipline(f);
        if (f.failed) return mailopen::cantopen;
        if (c != 0) return mailopen::opened;
    }
}

// Opens path as the regular file want. O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO or a
// device from holding the open (a regular file reads the same with it).
mailopen openfile(mailfile& f, const char* path, fileid want) {
    f.fd.reset(sysopen(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (!f.fd.ok()) {
        f.err = errno;
        // ELOOP: a symbolic link; ENXIO: a socket. Neither is the regular file the scan saw.
        return errno == ELOOP || errno == ENXIO ? mailopen::notscanned : mailopen::cantopen;
    }
    struct stat st {};
    if (sysfstat(f.fd.get(), &st) != 0) {
        f.err = errno;
        return mailopen::cantopen;
    }
    if (!S_ISREG(st.st_mode) || idof(st) != want) return mailopen::notscanned;
    return mailopen::opened;
}

}  // namespace

mailopen openmail(mailfile& f, const char* path, fileid want, char (&rcpt)[rcptmax + 1]) {
    rcpt[0] = '\0';
    f.pos = f.len = 0;
    f.atend = f.failed = f.midline = f.given = false;
    f.err = 0;
    mailopen r = openfile(f, path, want);
    if (r == mailopen::opened) r = header(f, rcpt);
    if (r != mailopen::opened) {
        closemail(f);
        rcpt[0] = '\0';
    }
    return r;
}

mailread mailline(mailfile& f, mailpiece& p) {
    for (;;) {
        bool got = readpiece(f, p);
        if (f.failed) return mailread::failed;
        if (!got) return mailread::end;
        if (!f.given && p.first && p.ended && blank(p)) continue;
        f.given = true;
        return mailread::piece;
    }
}

void closemail(mailfile& f) { f.fd.reset(); }
