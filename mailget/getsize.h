// SPDX-License-Identifier: MIT
// The sizes a retrieval run holds its messages to. A server that does not dot-stuff ends a
// message early at a line "." of its text, and what follows it would pass for the replies to the
// next commands: a message that ends shorter than its size is a protocol error. The size is the
// one the reply to RETR states, else the one the LIST listing gives (asked for after CAPA only);
// a message of neither is not checked. A longer message is taken as it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "netsession.h"

// The longest line of a LIST listing counted toward its bound: a message number, a size of 19
// digits and room for text a server puts after it.
constexpr std::size_t gslinemost = 64;
// Lines a listing is read for beyond STAT's count, which keeps only its low 16 bits: a larger
// mailbox's listing is read to its end (and left unused) instead of being cut short.
constexpr std::size_t gslinesbeyond = 65536;

struct sizelist {
    bool check = true;  // POP3.SIZECHECK: with false no message is checked
    bool on = false;    // the listing was good: every message from 1 to the count has its size
    std::size_t count = 0;
    std::size_t lines = 0;
    bool bad = false;                  // a line that cannot be used has been seen
    const char* why = "";              // what it was, for the trace
    std::vector<std::uint64_t> sizes;  // message n at n - 1
    std::vector<bool> listed;          // message n at n - 1
};

// The listing after an accepted LIST for a mailbox of count messages into l (its lines dot-
// unstuffed and judged, all of it against one deadline of secs, the lines into line, linebufsize
// bytes). ok also when the listing cannot be used (the trace says why); toolong past its bound.
[[nodiscard]] netres sizelisting(sizelist& l, netsess& s, int secs, char* line, int count);

// How a message's end compares with its size.
enum class sizeres {
    whole,      // it has its size, or more
    none,       // no size is known for it (or sizes are not checked)
    shortfall,  // it ended shorter: the trace says by how much
};

// Message i, whose RETR reply was retr and which ended after stored bytes (CR LF line ends, dot-
// unstuffed), against its size.
[[nodiscard]] sizeres sizecheck(const sizelist& l, std::string_view retr, int i, std::uint64_t stored);
