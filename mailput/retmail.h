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

// Removes a delivered file, whatever its mode bits; the result is not needed by the run.
void delmail(const std::string& path);
