// SPDX-License-Identifier: MIT
// Reading a queued message file: the recipient line, the unused second line, then the message
// text one line at a time, by the rules of a DOS text file.
//
// A CR is dropped wherever it stands, an LF ends a line, a Ctrl-Z ends the file and a NUL ends a
// line's text (the rest of that line is passed over). The file is read in large blocks; only the
// current piece of a line is held.
#pragma once

#include <cstddef>

#include "fdhold.h"
#include "fileid.h"

constexpr std::size_t mailbufsize = 65536;  // one read from the file: large, never a byte at a time
constexpr std::size_t pieceroom = 255;      // a line is given out in pieces of at most this many
constexpr std::size_t rcptmax = 254;        // the longest recipient: a 255-byte line room less its end

enum class mailopen {
    opened,      // the header is read; the recipient is known and mailline gives the text
    cantopen,    // the file cannot be opened or read
    notscanned,  // the name leads elsewhere than to the regular file the scan saw (a link now,
                 // another file, a FIFO, ...): pass it over and leave it as it is
    empty,       // the file ends before its first line
    badheader,   // the file ends before its second line, or the recipient line is too long
};

enum class mailread {
    piece,   // a piece of a line was given
    end,     // the text is over
    failed,  // the file could not be read
};

// A piece of a message line. A line of up to pieceroom characters is one piece; a longer one comes
// in several, each but the last with ended clear, so that the line can be sent whole.
struct mailpiece {
    char text[pieceroom + 1];  // NUL-terminated
    std::size_t len;
    bool first;  // the piece begins its line
    bool ended;  // the piece ends its line
};

// One open message file and the state of its reading.
struct mailfile {
    fdhold fd;
    std::size_t pos = 0;   // next unread byte in buf
    std::size_t len = 0;   // bytes in buf
    bool atend = false;    // the physical end or a Ctrl-Z has been met
    bool failed = false;   // a read failed
    int err = 0;           // why the open or a read failed: the system's errno, 0 when unknown
    bool midline = false;  // the last piece given did not end its line
    bool given = false;    // a message line has been given out (leading blank lines are over)
    char buf[mailbufsize];
};

// Opens path, without following a symbolic link and without waiting, as the regular file want
// that the scan found there, and reads its header. On opened, rcpt holds the recipient (its line
// without the line end, cut at a NUL) and the file stays open for mailline; otherwise the file is
// closed again.
[[nodiscard]] mailopen openmail(mailfile& f, const char* path, fileid want, char (&rcpt)[rcptmax + 1]);

// The next piece of the message text. Until a line has been given out, blank lines (empty, or
// every byte between 0x01 and 0x1F) that fit in one piece are passed over.
[[nodiscard]] mailread mailline(mailfile& f, mailpiece& p);

// Closes the file.
void closemail(mailfile& f);
