// SPDX-License-Identifier: MIT
// The receive buffer of the line session and its rules for finding and taking lines.
//
// Bytes are appended at the tail and lines taken from the head; the space in front of the head is
// only reclaimed when more room is asked for, so taking a line never moves memory. A read is given
// rreadmin bytes of room or more: what is unread when a read is due is, as a rule, less than one
// line's scan, which is moved to the front, and the read takes whatever the socket holds.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

constexpr std::size_t rreadmin = 64 * 1024;        // the room a read is given, at least
constexpr std::size_t rbufsize = rreadmin + 1024;  // input that has arrived and has not been read yet
constexpr std::size_t rlinemax = 511;              // the longest piece recvline delivers (513-byte buffer)
constexpr std::size_t rscanmax = 512;              // how far recvline looks for the end of a line
constexpr std::size_t rbodyscan = rlinemax + 2;    // a message line of rlinemax characters and its CR LF

constexpr std::size_t lbnocr = static_cast<std::size_t>(-1);  // no CR found yet

// What may still be dropped in front of the next line: the rest of the previous line's end.
enum class lbskip {
    none,    // the next byte belongs to the next line (after a piece of a long line)
    front,   // an LF or a NUL at the front is dropped (at the start, after an LF)
    aftercr  // a NUL right after a CR is dropped, then an LF or a NUL as for front
};

// How lines end. Replies follow the lenient rules of the line session; a message body is data
// that a server may have passed on from anyone, so there only CR LF ends a line and a lone CR,
// CR NUL or a lone LF stay in the line as they came.
enum class lbmode {
    reply,  // a CR or an LF ends a line; one NUL or LF after it is dropped
    body,   // only CR LF ends a line
};

struct linebuf {
    char data[rbufsize];
    std::size_t head = 0;       // first unread byte
    std::size_t tail = 0;       // one past the last byte that arrived
    std::size_t crfree = 0;     // bytes from head known to hold no CR
    std::size_t crat = lbnocr;  // where from head lbready found the first CR, if it did
    lbskip skip = lbskip::front;
    lbmode mode = lbmode::reply;
};

// Switches how lines end, from the next line on. What the previous line's end may still drop
// in front of the next one (the LF after a reply's CR) is dropped by the reply rules first.
void lbsetmode(linebuf& b, lbmode mode);

// The bytes waiting to be read.
inline std::size_t lbcount(const linebuf& b) { return b.tail - b.head; }

// Free space at the tail for the next read, moving what is unread to the front first when that
// gains room. Empty only when the buffer is full.
std::span<char> lbroom(linebuf& b);

// Records that n bytes were written into the space lbroom gave.
void lbfill(linebuf& b, std::size_t n);

// True when a line can be taken: a CR has arrived, or rscanmax bytes stand in the buffer, enough
// to fill a piece that cannot be the whole line (at 511 the line's end may still be on its way).
// Drops first what is left of the previous line's end. In body mode: a CR LF has arrived within
// rbodyscan bytes, or rbodyscan bytes stand there.
bool lbready(linebuf& b);

// Takes the next line (or a piece of a long one) where it stands in the buffer, at most rlinemax
// bytes: valid until the next lbroom. ended is set false for a piece whose line goes on. Only
// called when lbready is true; the text before the first CR or LF in the first rscanmax bytes (in
// body mode, before the first CR LF).
std::string_view lbview(linebuf& b, bool* ended);

// The same line copied into out, NUL-terminated, and its length. out holds rlinemax + 2 bytes.
std::size_t lbtake(linebuf& b, char* out, bool* ended);

// In body mode, at the start of a line: takes every whole line that stands in the buffer up to
// the first that begins with a period or has not ended yet, their CR LF kept, where they stand
// (valid until the next lbroom). These are the lines a message stores as they came, so a caller
// can pass them on at once; empty when the next line is not one of them. Long lines are taken
// whole: their pieces would store the same bytes.
std::string_view lbrun(linebuf& b);

// Drops what the previous line's end still owes (its LF, or a NUL after its CR) if it has come;
// the bytes then waiting, every one of them the start of another line.
std::size_t lbowed(linebuf& b);

// Throws away everything unread.
void lbdiscard(linebuf& b);
