// SPDX-License-Identifier: MIT
// The UIDL listing a POP3 server gives after STAT, judged whole before the fetch journal may use
// it: every message from 1 to STAT's count once, each with an id of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t uidmax = 70;            // a unique id's longest form (RFC 1939)
constexpr std::size_t uidlistmax = 1u << 18;  // messages a listing is taken for (ids: 18 MiB)

// A decimal number without sign or leading zeros, at most most, into out (as it was when false).
// The listing's message numbers are read so, and so are the journal's numbers.
[[nodiscard]] bool plaindec(std::string_view s, std::uint64_t most, std::uint64_t& out);

// The 64-bit FNV-1a hash of uid, by which ids are compared and searched.
[[nodiscard]] std::uint64_t uidhash(std::string_view uid);

// True for 1 to uidmax characters, each from "!" to "~".
[[nodiscard]] bool uidok(std::string_view uid);

enum class uidlres {
    ok,              // every message from 1 to the count listed once with a good id
    toobig,          // the count is above uidlistmax
    badline,         // a line is not a message number, spaces and an id
    badnumber,       // a message number is 0 or above the count
    repeatednumber,  // a message number is listed twice
    badid,           // an id is not 1 to uidmax characters from "!" to "~"
    repeatedid,      // two messages have the same id
    toomany,         // more lines than the count
    missing,         // a message number from 1 to the count is not listed
};

// The ids of one UIDL listing, by message number; once a check fails it stays failed. The ids
// are packed one after the other, each with a NUL behind it, so that a listing takes what its ids
// are long (Dovecot's have 16 characters: about 21 bytes a message with the index) rather than
// the longest id's room for every message.
struct uidllist {
    std::size_t count = 0;
    std::size_t lines = 0;
    uidlres state = uidlres::ok;
    std::string pool;               // the ids, each followed by a NUL
    std::vector<std::uint32_t> at;  // message n's id at pool[at[n - 1] - 1]; 0: not listed
};
static_assert(uidlistmax * (uidmax + 1) < UINT32_MAX, "a listing's ids past a 32-bit index");

// Starts a listing for a mailbox of count messages (STAT's figure).
[[nodiscard]] uidlres uidlbegin(uidllist& l, std::size_t count);

// One line of the listing, "n id", without its line end and dot-unstuffed.
[[nodiscard]] uidlres uidladd(uidllist& l, std::string_view line);

// The listing's end: ok only when every message has an id and no id is repeated.
[[nodiscard]] uidlres uidlend(uidllist& l);

// The id of message n (1 to count); empty when it has none.
[[nodiscard]] std::string_view uidlof(const uidllist& l, std::size_t n);
