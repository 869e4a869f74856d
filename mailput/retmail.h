// SPDX-License-Identifier: MIT
// Giving a queued file back to the user under its ".POP" name, and removing a delivered one.
#pragma once

#include <string>
#include <string_view>

// The returned name of a queued path: its final ".SMT" (any case) replaced by ".POP".
std::string popname(std::string_view path);

// Renames path to its ".POP" name without ever replacing an existing file. False when the file
// keeps its name (the ".POP" name is taken, or the rename failed otherwise).
[[nodiscard]] bool popfile(const std::string& path);

// Returns a queued file: popfile, then "Returning Mail to You" whether or not the rename worked
// (a taken name keeps the file queued for a later run). The file is closed.
void retmail(const std::string& path);

// Removals at most between two flushes of the queue directory: the delivered files a power cut
// can bring back, besides the message ends in flight. A flush costs this disk about half a
// millisecond, more while other files are flushed. For a queue of 200 files of 4 KB (a run of
// about 0.33 s) a flush after every removal comes to about 80 ms, a quarter of the run; after
// every eighth, 12 ms in both dialogues, under 4% (every sixteenth: 6 ms).
constexpr int delsyncmax = 8;

// Removes a delivered file, whatever its mode bits; the result is not needed by the run. Every
// delsyncmax removals the queue directory is flushed (delsync), so that a power cut brings back
// at most that many delivered files, which go again next run: a duplicate, never a loss, since a
// file is removed only once its acceptance is read.
void delmail(const std::string& path);

// Flushes the queue directory when a removal has not been flushed yet; the run calls it once its
// last file is settled. A failed flush changes nothing the run does: at worst the files come back.
void delsync();
