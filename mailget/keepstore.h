// SPDX-License-Identifier: MIT
// The keep store of POP3.KEEP: the messages of one account that stay on the server and are
// stored already, so that a run fetches only the others. A hidden file in popplace beside the
// fetch journal, one for each account, ".mailget.keep." and the account (every byte outside
// "A" to "Z", "a" to "z", "0" to "9", ".", "-", "_", "@" and "+" written as %XX). It is written
// afresh as a whole (beside itself, flushed, renamed over, the directory flushed) and reads:
//
//   mailget keep 1 <account>                          the form's version, the account as above
//   K <uid> <size> <head> <since> <flag>              one for each message, sorted by uid
//   S <entries> <sum>                                 the last line
//
// <size> is the message's size by LIST, <head> the CRC-32C of its header block, <since> when it
// was first stored (seconds since 1970), <flag> "s" for a message stored, "o" for one too large
// for POP3.MAXSIZE that was named and is not stored; <sum> is the CRC-32C of every byte of the
// file before the "S", as eight lower-case hexadecimal digits (so is <head>). A file that is not
// exactly this is damaged: the run ends before any RETR, since taking it for empty would fetch
// every kept message again.
//
// The header block is the bytes the mail file would begin with: the lines as received from the
// first to the first empty one, that empty line included (or every line of a message that has
// none), each line dot-unstuffed and followed by CR LF (only CR LF ends a line of a message, so
// these are the line ends as received). It is summed the same way from the lines of TOP n 0 and
// from those of RETR. An id counts as stored only while both its LIST size and this sum match,
// so that a server that gives an old id to a new message does not hide it.
//
// The store and the fetch journal together: the store is written once, at the orderly end,
// after the flush of the directory that makes the run's files durable and before QUIT; the
// account's journal entries are forgotten only once QUIT is answered and the store was written.
// A run killed before the store is written leaves the journal to answer for what it stored: the
// next run fetches those messages again and the journal has each of them not stored again, but
// for the one message whose file was named and whose entry no checkpoint vouched for yet. So an
// interrupted run makes the next one store at most one message twice, and loses none (the
// server keeps every message: nothing is deleted but by POP3.KEEPDAYS, whose DELE goes only for a
// message received whole again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "uidlist.h"

constexpr std::string_view keepname = ".mailget.keep.";  // and the account
constexpr std::string_view keepnewsuffix = ".new";       // the store being written afresh
constexpr int keepversion = 1;
constexpr int keepmode = 0600;                      // it names the user's mail: private to its owner
constexpr std::size_t keepacctmax = 49;             // popacct's field in POP.CFG
constexpr std::size_t keepentriesmax = uidlistmax;  // one for each id a listing is taken for
// The longest line: the header with an account of keepacctmax bytes each as %XX, or "K", an id of
// uidmax characters, a size and a date of 20 digits each, a sum and a flag, with their spaces.
constexpr std::size_t keeplinemax = 192;
constexpr std::size_t keepbytesmax = (keepentriesmax + 2) * keeplinemax;  // a whole store at most

struct keepentry {
    std::string uid;
    std::uint64_t size = 0;
    std::uint32_t head = 0;  // the CRC-32C of its header block
    std::int64_t since = 0;  // first stored, or named as too large
    bool oversized = false;  // named as too large and not stored
};

struct keepstore {
    std::string path;                // the store's file
    std::string account;             // this run's account
    std::vector<keepentry> entries;  // sorted by uid, each uid once
};

enum class keepload {
    fresh,       // there was none: the store is empty
    loaded,      // read whole
    damaged,     // not one a run writes (or of another account): not used
    toobig,      // more entries or longer lines than a store holds: not used
    unreadable,  // it cannot be opened or read, or is no plain file: not used
    noaccount,   // the account is empty, too long or holds a NUL: no store for it
};

// The store's bytes for account into entries: loaded, damaged or toobig.
[[nodiscard]] keepload keepparse(std::string_view bytes, std::string_view account,
                                 std::vector<keepentry>& entries);

// The file's bytes for entries (sorted by uid) of account.
[[nodiscard]] std::string keepbytes(const std::vector<keepentry>& entries, std::string_view account);

// Reads the store of account in popplace into k.
[[nodiscard]] keepload keepopen(keepstore& k, const char* popplace, std::string_view account);

// The entry of uid, or null.
[[nodiscard]] const keepentry* keepfind(const keepstore& k, std::string_view uid);

// Writes entries (sorted by uid) as k's store afresh: beside it, flushed, renamed over it, the
// directory flushed. False when any of it failed; the store on disk is then the one before.
[[nodiscard]] bool keepsave(const keepstore& k, const std::vector<keepentry>& entries);

// The sum of a message's header block, fed its lines as bodypiece gives them.
struct headsum {
    std::uint32_t sum = 0;
    bool done = false;      // the empty line has been summed
    bool linestart = true;  // the next piece begins a line
};

void headfeed(headsum& h, std::string_view text, bool ended);

// The same for a run of whole lines as recvrun gives them, each ending in CR LF, none beginning
// with a period: fed line by line while the header block lasts.
void headrun(headsum& h, std::string_view run);
