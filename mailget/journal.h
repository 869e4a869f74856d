// SPDX-License-Identifier: MIT
// The fetch journal: what earlier runs stored, so that a run the server never saw end (killed, cut
// off, broken off) is not stored again message by message. It is a hidden file in popplace, one
// line for each stored message and a checkpoint line after each flush of a group of them:
//
//   E <run> <account> <uid> <name> <size> <sum> <check>   a message stored under name
//   C <run> <check>                                        every earlier entry of run is on disk
//
// <run> numbers the runs (1 more than any in the journal), <account> is popacct with every byte
// outside "!" to "~" and every "%" written as %XX, <sum> the CRC-32C of the stored bytes and
// <check> the CRC-32C of the line before " <check>", both as eight lower-case hexadecimal digits.
// An entry followed by a checkpoint of its own run counts as stored whatever became of its file
// (the mail client takes files away); any other entry counts only while its file is there whole.
//
// The order of a run's flushes keeps two rules at every instant a power cut may come, whether the
// disk keeps only what was flushed or, as ext4 orders it, every rename made and the bytes flushed:
// an entry is on disk no later than the name it vouches for, and a checkpoint never vouches for a
// name that may not be on disk. Each group of files (a single file in the one-at-a-time dialogue)
// is stored in five steps, each keeping what the ones before it made true:
//
//   1. the entries of the group, under the names their files are to get, written and the journal
//      flushed (jnladd, jnlflush): an entry may name a file not yet there, which counts for nothing;
//   2. each file flushed and renamed to its name: every name given has its entry on disk already
//      (a name taken meanwhile is drawn again, and its entry written and flushed before that rename);
//   3. the directory flushed: every name of the group is on disk;
//   4. the checkpoint written and the journal flushed (jnlmark): it vouches only for names on disk;
//   5. the group's DELE commands.
//
// A cut therefore finds each file of the group either without its name (stored again, its entry
// answering nothing) or named with its entry on disk (its file checked, not stored again). In the
// one-at-a-time dialogue the directory is flushed once, before QUIT, and the checkpoint follows it.
// Once a file with an entry written cannot be named, the journal is written no more in the run
// (jnlhalt), so that no later checkpoint vouches for it.
//
// One run at a time keeps a popplace's journal: a run reads it whole at its start and writes it
// afresh from what it read at its end, so lines another run added meanwhile would be lost.
//
// The journal never ends the program and never prints: every call returns what became of it, and
// a journal that cannot be read or written leaves the run to go on without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crc32c.h"
#include "dropname.h"
#include "fdhold.h"
#include "uidlist.h"

constexpr std::string_view jnlname = ".mailget.jnl";           // the journal in popplace
constexpr std::string_view jnlnewname = ".mailget.jnl.new";    // a journal being written afresh
constexpr std::string_view jnlasidename = ".mailget.jnl.bad";  // a damaged one, set aside
constexpr int jnlmode = 0600;                      // it names the user's mail: private to its owner
constexpr std::size_t jnlacctmax = 49;             // popacct's field in POP.CFG
constexpr std::size_t jnlentriesmax = uidlistmax;  // entries kept (32 MiB): one for each id listed
constexpr std::size_t jnlbufsize = 64 * 1024;      // bytes read at once from the journal or a file

// ---- the journal ----

// One entry as loaded, a fixed-size record.
struct jnlentry {
    char uid[uidmax + 1] = "";
    char name[dropnamesize] = "";
    std::uint64_t size = 0;
    std::uint64_t hash = 0;  // of uid, for the search
    std::uint32_t sum = 0;
    std::uint32_t run = 0;
    std::uint32_t acct = 0;  // in journal::accounts
    bool confirmed = false;  // a checkpoint of its run follows it
    bool used = false;       // it has matched a message in this run
};
static_assert(sizeof(jnlentry) <= 128, "an entry is kept in memory for every message journaled");

struct journal {
    char prefix[dropprefixsize] = "";   // popplace as a directory prefix
    char path[droppathsize] = "";       // the journal
    char acct[jnlacctmax + 1] = "";     // this run's account
    std::uint32_t self = 0;             // its index in accounts
    std::uint32_t run = 0;              // this run's number
    bool on = false;                    // the journal is in use: read, or started afresh
    bool writable = false;              // lines go to it; false once a write has failed
    bool pending = false;               // entries written since the last checkpoint
    bool unflushed = false;             // lines written since the journal's last flush
    fdhold fd;                          // open for appending while writable
    std::vector<std::string> accounts;  // the accounts of the entries (and this run's)
    std::vector<jnlentry> entries;      // sorted by account, hash and uid
};

enum class jnlload {
    fresh,      // there was none: an empty one is started
    loaded,     // read whole
    torn,       // read, its last line without a line end left out (and the journal written without it)
    setaside,   // damaged or unreadable: it now lies under jnlasidename, and the run starts afresh
    lost,       // damaged or unreadable and it could not be set aside: the run goes without a journal
    noaccount,  // the account is empty, too long or holds a NUL: the run goes without a journal
};

// Reads the journal of popplace for the run of account and makes it ready to be added to. Whether
// lines can be added shows in j.writable; one that cannot be written leaves the run without it.
[[nodiscard]] jnlload jnlopen(journal& j, const char* popplace, std::string_view account);

enum class jnlfind {
    absent,   // no entry of this account has the id: store it
    stored,   // an entry followed by its run's checkpoint: stored, whether or not its file is there
    checked,  // a later entry whose file is there with its size and sum: stored (its data is flushed
              // now; the run's flush of the directory before QUIT makes its name safe as well)
    differs,  // only entries whose files are gone or differ, or of other contents: store it again
};

// Whether the message with unique id uid is already stored. The entry that answers is used up: it
// answers no other message; with hit given, it is copied there (stored or checked).
[[nodiscard]] jnlfind jnlknown(journal& j, std::string_view uid, jnlentry* hit = nullptr);

// A message as it was received and would be stored: its size and crc32c.
struct jnlbody {
    std::uint64_t size = 0;
    std::uint32_t sum = 0;
};

// The same for a message received whole: only an entry of its size and sum answers, so that a
// server that gives an id to another message than before never has it taken for stored (differs
// then, when the id has entries of other contents).
[[nodiscard]] jnlfind jnlknown(journal& j, std::string_view uid, const jnlbody& body,
                               jnlentry* hit = nullptr);

enum class jnlput {
    ok,       // the line is added
    off,      // the journal is not written in this run: nothing done
    refused,  // the id or the name is not one the journal holds: nothing written
    failed,   // writing or flushing failed: the journal is not written for the rest of the run
};

// Before a message's file is renamed: its entry under the name it is to get (no flush of its own).
// sum is the crc32c of the stored bytes.
[[nodiscard]] jnlput jnladd(journal& j, std::string_view uid, std::string_view name, std::uint64_t size,
                            std::uint32_t sum);

// Before the files of the entries added are renamed: the journal's own flush (fdatasync). Nothing
// is done when no line was written since the last flush. Failed, the run goes on without the
// journal; the files may still be named (their entries count for nothing).
[[nodiscard]] jnlput jnlflush(journal& j);

// Only once a group's files are named and the directory is flushed: a checkpoint line, and the
// journal's own flush. Nothing is written when no entry was added since the last one. A failed
// flush of the journal leaves the group's files as safe as they were; the run goes on without it.
[[nodiscard]] jnlput jnlmark(journal& j);

// A file whose entry was written could not be named: nothing more is written to the journal in
// this run, so that no checkpoint vouches for that entry.
void jnlhalt(journal& j);

enum class jnldrop {
    ok,       // the journal is written afresh without this account's entries
    removed,  // it could not be written afresh and was removed instead (other accounts' entries too)
    failed,   // it could be neither written nor removed: this account's entries stay
    off,      // there is no journal in this run
};

// After QUIT is answered: every entry of this account leaves the journal, which is written beside
// itself, flushed and renamed over (or, when no entry is left, removed: an orderly run leaves no
// journal behind); the journal is not written for the rest of the run.
[[nodiscard]] jnldrop jnlforget(journal& j);
