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

struct dropfile {
    fdhold fd;
    char prefix[dropprefixsize] = "";  // popplace as a directory prefix
    char name[dropnamesize] = "";      // the ".POP" name
    char path[droppathsize] = "";      // prefix and name
    char tmp[droppathsize] = "";       // the temporary file, "." name ".tmp"
    std::size_t used = 0;              // bytes waiting in buf
    bool failed = false;               // a write has failed; the file will not be kept
    int err = 0;                       // why the file failed: the system's errno (ENOSPC also when
                                       // the disk's reserve is reached), 0 when unknown
    bool summing = false;              // the caller's: sum is kept (the fetch journal is in use)
    std::uint64_t size = 0;            // bytes written to the file so far
    std::uint32_t sum = 0;             // with summing, their CRC-32C (crc32c)
    char buf[dropbufsize];
};

// Draws a name that no file in popplace has and creates its temporary file exclusively; size and
// sum start afresh, summing stays as the caller set it.
[[nodiscard]] dropres dropopen(dropfile& f, const char* popplace, dropdrawfn draw);

// Adds one stored piece of a line, followed by CR LF when it ends its line. False once a write
// has failed.
[[nodiscard]] bool dropput(dropfile& f, std::string_view text, bool ended);

// Writes out the rest, flushes the file to disk, closes it and gives it its ".POP" name without
// ever replacing a file (a name taken meanwhile is drawn again). On failure the temporary file
// is removed.
[[nodiscard]] dropres dropcommit(dropfile& f, dropdrawfn draw);

// Closes and removes the temporary file of a message that will not be kept.
void dropabandon(dropfile& f);

// A message file written whole and still open, waiting to be flushed with the others of its group.
struct drophold {
    fdhold fd;
    char prefix[dropprefixsize] = "";
    char name[dropnamesize] = "";
    char path[droppathsize] = "";
    char tmp[droppathsize] = "";
    std::uint64_t size = 0;  // the file's size and sum, as dropfile kept them
    std::uint32_t sum = 0;
    int err = 0;  // why dropseal failed: the system's errno, 0 when unknown
};

// Writes out the rest of f's buffer, with writeback starts the writeback of what is not yet on its
// way (for a file that waits for others before its flush), and hands the open file to h, so that f
// is free for the next message. On failure the temporary file is removed. At most droplivemax - 1
// files may be held at once.
[[nodiscard]] dropres drophand(dropfile& f, drophold& h, bool writeback = true);

// Flushes a held file to disk, closes it and gives it its ".POP" name as dropcommit does. On
// failure the temporary file is removed.
[[nodiscard]] dropres dropseal(drophold& h, dropdrawfn draw);

// Closes and removes a held file that will not be kept.
void dropabandon(drophold& h);

// Removes the temporary files that an earlier run left when it was killed; their number.
[[nodiscard]] int dropsweep(const char* popplace);
