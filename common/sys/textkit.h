// SPDX-License-Identifier: MIT
// The small text helpers every part uses: ASCII case folding, trimming and hex digits. Only
// ASCII letters fold; every other byte (digits, punctuation, bytes from 0x80) stands for itself,
// whatever the locale, since the words compared are the protocols' and the files' own.
#pragma once

#include <cstdint>
#include <string_view>

// ---- case ----

// c in upper case when it is an ASCII letter, as it is otherwise.
[[nodiscard]] char asciiupper(char c);
// c when it is printable ASCII (0x20 to 0x7E), else '?': for a place that shows no escapes.
[[nodiscard]] char asciishown(char c);
// True when text holds an ASCII control (0x00 to 0x1F) or DEL.
[[nodiscard]] bool holdscontrol(std::string_view text);
// True when a and b are the same but for the case of ASCII letters.
[[nodiscard]] bool nocaseeq(std::string_view a, std::string_view b);
// True when text begins with head, but for the case of ASCII letters.
[[nodiscard]] bool nocasehead(std::string_view text, std::string_view head);

// ---- trimming ----

constexpr std::string_view spaceonly = " ";             // what most fields trim
constexpr std::string_view blanks = " \t";              // spaces and tabs
constexpr std::string_view whitespace = " \t\n\v\f\r";  // the C locale's white space

// s without the bytes of set at either end (all of it when it is nothing else).
[[nodiscard]] std::string_view trim(std::string_view s, std::string_view set = spaceonly);
// The NUL-terminated text s without spaces at either end, moved to its start in place.
void trimin(char* s);

// ---- hex digits ----

enum class hexcase : std::uint8_t {
    any,    // 0-9, a-f and A-F
    upper,  // 0-9 and A-F only
    lower,  // 0-9 and a-f only
};

constexpr char hexupper[] = "0123456789ABCDEF";  // a digit's character by its value
constexpr char hexlower[] = "0123456789abcdef";

// The value of the hex digit c (0 to 15), or -1 when c is not one in k.
[[nodiscard]] int hexdigit(char c, hexcase k = hexcase::any);
// The value of s, 1 to 16 hex digits of k and nothing else, into out; false (out as it was)
// for an empty or longer s or any other byte in it.
[[nodiscard]] bool hexnum(std::string_view s, std::uint64_t& out, hexcase k = hexcase::any);
