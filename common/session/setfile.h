// SPDX-License-Identifier: MIT
// Settings files of "KEY = value" lines: the reading of a file into raw lines, with the limits
// that keep a hostile or mistaken file (a FIFO, a device, a file that includes itself, a huge
// one) from hanging a program or growing its memory; and the split of one line into its key and
// value. What a key means, and whether a file may name others, is the business of the caller.
#pragma once

#include <cstddef>
#include <string_view>

#include "fileid.h"

constexpr std::size_t setbytesmax = 65536;  // read of any one file; settings are never that long
constexpr std::size_t setfilesmax = 16;     // files read in one run, however they name each other
constexpr std::size_t setlinemax = 511;     // characters of a line; the rest of a longer one is
                                            // passed over

// The files read in one run, shared by every file that the first one leads to: a file is read
// once, and no more than setfilesmax in all.
struct setrun {
    fileid seen[setfilesmax];
    std::size_t count = 0;
};

// One line as it stands in its file, its line end (LF, or CR LF) taken off.
struct setline {
    std::string_view path;  // the file it comes from
    std::size_t number;     // 1 for the file's first line
    std::string_view text;  // at most setlinemax characters
    bool cut;               // the line went on beyond text: longer than setlinemax, or cut off by
                            // the end of what is read of the file
};

enum class setread {
    read,     // the file was read (its first setbytesmax bytes); each line went to the consumer
    missing,  // the file cannot be opened
    notfile,  // not a regular file (a FIFO, a device, a directory, ...): not read
    again,    // the same file was read before in this run: not read again
    toomany,  // setfilesmax files have been read in this run: not opened
    failed,   // a read failed; the lines before the failure went to the consumer
};

// The consumer of the lines: called with its context for each line, in the file's order.
using setsink = void (*)(void* ctx, const setline& line);

// Reads the file at path line by line into sink, within the limits of run. The file is opened
// without waiting and used only when it is a regular file. A consumer may read further files
// with the same run from inside sink.
[[nodiscard]] setread setfileread(setrun& run, const char* path, setsink sink, void* ctx);

// The same for a file the caller has opened itself (to check it through fstat first, with flags
// of its own), read from where fd stands; path names it in each line. fd stays open.
[[nodiscard]] setread setfdread(setrun& run, int fd, const char* path, setsink sink, void* ctx);

// The same with any callable taking a const setline&.
template <typename F>
[[nodiscard]] setread setfileeach(setrun& run, const char* path, F& fn) {
    return setfileread(
        run, path, [](void* c, const setline& l) { (*static_cast<F*>(c))(l); }, &fn);
}

template <typename F>
[[nodiscard]] setread setfdeach(setrun& run, int fd, const char* path, F& fn) {
    return setfdread(
        run, fd, path, [](void* c, const setline& l) { (*static_cast<F*>(c))(l); }, &fn);
}

// Cuts text (a file's contents held in memory) into lines by the same rules, path standing for
// its file in each line given to sink.
void settextread(std::string_view path, std::string_view text, setsink sink, void* ctx);

template <typename F>
void settexteach(std::string_view path, std::string_view text, F& fn) {
    settextread(
        path, text, [](void* c, const setline& l) { (*static_cast<F*>(c))(l); }, &fn);
}

enum class setform {
    pair,   // "KEY = value": the key is not empty
    blank,  // nothing but blanks and a comment
    bad,    // anything else: no "=" before a comment, or nothing before the "="
};

// A line's key and value.
struct setpair {
    std::string_view key;
    std::string_view value;
};

// Splits a line into key and value. "#" or ";" outside double quotes starts a comment; the key is
// the text before the first "=", the value the text after it up to a comment, both with blanks
// trimmed; a value in double quotes loses them (and the blanks inside them at either end).
[[nodiscard]] setform setsplit(std::string_view line, setpair& p);

// The same, except that the value is the whole rest of the line after the "=", untouched: no
// comment cut, no trimming, no quotes taken off.
[[nodiscard]] setform setsplitraw(std::string_view line, setpair& p);
