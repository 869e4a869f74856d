// SPDX-License-Identifier: MIT
// The names of the message files: "%04x%04x.POP" from two draws, put behind popplace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::size_t dropnamesize = 13;    // "%04x%04x.POP" and its terminator
constexpr std::size_t dropprefixsize = 64;  // popplace (49 characters) and "/", with room
constexpr std::size_t droppathsize = 96;    // the prefix and a temporary name (17 characters)

// A draw of 0 to 32767 mapped to 0 to 65533: (r * 65535) div 32768 in 32-bit arithmetic.
[[nodiscard]] std::uint16_t dropmap(int r);

// The name from the draws r1 and then r2: the first four digits come from the second draw.
void dropname(int r1, int r2, char (&name)[dropnamesize]);

// True for a name of that form: eight lower-case hexadecimal digits and ".POP".
[[nodiscard]] bool isdropname(std::string_view name);

// A name from the next two draws of the run's generator.
void dropdraw(char (&name)[dropnamesize]);

// popplace as a directory prefix: "/" appended unless it is empty or ends in "/".
void dropprefix(const char* popplace, char (&prefix)[dropprefixsize]);
