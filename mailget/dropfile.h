// SPDX-License-Identifier: MIT
// Safe storage of one retrieved message: it is written to a temporary file beside its final
// name, flushed to disk and only then given its ".POP" name, so that a message file the mail
// client sees is always complete and the server is told to delete only what is on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dropname.h"
#include "fdhold.h"

constexpr std::size_t dropbufsize = 64 * 1024;  // message bytes gathered for one write
constexpr int dropdraws = 1000;                 // names drawn before the directory counts as full
constexpr int dropmode = 0600;                  // mail is private to its owner
constexpr int droplivemax = 200;                // temporary files alive at once: a group and the one written

using dropdrawfn = void (*)(char (&name)[dropnamesize]);

enum class dropres {
    ok,
    noopen,    // the file cannot be created: "Couldn't open" with path
    writeerr,  // writing, flushing or naming failed: "Unable to write to file" with name
};

// A stored message's file: open while it is written and held, closed once sealed.
struct dropfile {
    fdhold fd;
    char prefix[dropprefixsize] = "";  // popplace as a directory prefix
    char name[dropnamesize] = "";      // the ".POP" name
    char path[droppathsize] = "";      // prefix and name
    char tmp[droppathsize] = "";       // the temporary file, "." name ".tmp"; empty once given up
    std::uint64_t size = 0;            // bytes written to the file so far
    std::uint32_t sum = 0;             // with the writer's summing, their CRC-32C (crc32c)
    int err = 0;                       // why the file failed: the system's errno (ENOSPC also when
                                       // the disk's reserve is reached), 0 when unknown
    bool flushed = false;              // dropflush has flushed it (or failed to, with err)
};

// The writer of one message at a time: the file being written, the bytes gathered for its next
// write, and how far its writing has got.
struct dropwriter {
    dropfile file;
    std::size_t used = 0;      // bytes waiting in buf
    bool failed = false;       // a write has failed; the file will not be kept
    bool summing = false;      // the caller's: file.sum is kept (the fetch journal is in use)
    std::int64_t written = 0;  // bytes of the file written out
    std::int64_t handed = 0;   // of those, handed to the disk's writeback
    std::int64_t checked = 0;  // written bytes up to which the free space has been looked at
    char buf[dropbufsize];
};

// Draws a name that no file in popplace has and creates its temporary file exclusively as w's
// file; its size and sum start afresh, summing stays as the caller set it. ok or noopen.
[[nodiscard]] dropres dropopen(dropwriter& w, const char* popplace, dropdrawfn draw);

// Adds one stored piece of a line, followed by CR LF when it ends its line. False once a write
// has failed.
[[nodiscard]] bool dropput(dropwriter& w, std::string_view text, bool ended);

// The hand-off: writes out the rest of w's buffer, with writeback starts the writeback of what is
// not yet on its way (for a file that waits for others before its seal), and hands the open file
// to out, so that w is free for the next message. On failure the temporary file is removed (its
// name and err stay in w.file). At most droplivemax - 1 files may be held at once. ok or writeerr.
[[nodiscard]] dropres drophand(dropwriter& w, dropfile& out, bool writeback = true);

// The flush alone of a handed file (fsync), for a group whose files are flushed at once, before
// any of them is named: the file system then commits them together. Its outcome stays in f (err)
// for dropseal. It touches f alone, so that the files of a group may be flushed at the same time.
void dropflush(dropfile& f);

// The seal: flushes a handed file to disk (unless dropflush did), closes it and gives it its
// ".POP" name without ever replacing a file (a name taken meanwhile is drawn again). On failure,
// that of dropflush included, the temporary file is removed. ok or writeerr.
[[nodiscard]] dropres dropseal(dropfile& f, dropdrawfn draw);

// A message's commit: the hand-off, then the seal; w's file has its final name after it. ok or
// writeerr.
[[nodiscard]] dropres dropcommit(dropwriter& w, dropdrawfn draw);

// Closes and removes the temporary file of a message that will not be kept.
void dropabandon(dropfile& f);

// Removes the temporary files that an earlier run left when it was killed; their number.
[[nodiscard]] int dropsweep(const char* popplace);
