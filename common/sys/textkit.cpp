// SPDX-License-Identifier: MIT
#include "textkit.h"

#include <cstring>

char asciiupper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

char asciishown(char c) { return c >= 0x20 && c < 0x7f ? c : '?'; }

bool holdscontrol(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

bool nocaseeq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiupper(a[i]) != asciiupper(b[i])) return false;
    return true;
}

bool nocasehead(std::string_view text, std::string_view head) {
    return text.size() >= head.size() && nocaseeq(text.substr(0, head.size()), head);
}

std::string_view trim(std::string_view s, std::string_view set) {
    std::size_t first = s.find_first_not_of(set);
    if (first == std::string_view::npos) return s.substr(s.size());
    return s.substr(first, s.find_last_not_of(set) - first + 1);
}

void trimin(char* s) {
    std::string_view t = trim(s);
    std::memmove(s, t.data(), t.size());
    s[t.size()] = '\0';
}

int hexdigit(char c, hexcase k) {
    if (c >= '0' && c <= '9') return c - '0';
    if (k != hexcase::upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (k != hexcase::lower && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hexnum(std::string_view s, std::uint64_t& out, hexcase k) {
    constexpr std::size_t digitsmax = 16;  // of a 64-bit value
    if (s.empty() || s.size() > digitsmax) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        int d = hexdigit(c, k);
        if (d < 0) return false;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    out = v;
    return true;
}
