// SPDX-License-Identifier: MIT
// Paths in a directory the user names: "/" stands between the directory and what follows unless
// the directory is empty (the current one) or already ends in "/".
#pragma once

#include <span>
#include <string>
#include <string_view>

// dir as a directory prefix followed by name, NUL-terminated in out. False when it does not fit;
// out is then empty.
[[nodiscard]] bool dirjoin(std::string_view dir, std::string_view name, std::span<char> out);

// dir as a directory prefix, for paths built as strings: the same rule as dirjoin.
std::string dirprefix(std::string_view dir);

// The directory a prefix names, to open or search: the empty prefix is the current directory.
const char* dirhere(const char* prefix);

// Flushes the entries of directory dir (a prefix as above, or the directory's own path; empty:
// the current directory) to disk, so that names given in it survive a power failure. False when
// it cannot be opened or flushed.
[[nodiscard]] bool dirsync(const char* dir);
