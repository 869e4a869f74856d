// SPDX-License-Identifier: MIT
// A text followed by a number ("b12"), for the names and lines tests make in loops. Appended
// rather than written as "b" + std::to_string(n): GCC 12 at -O3 takes the insert at the front of
// that temporary for an overlapping copy and warns (-Wrestrict) where nothing overlaps.
#pragma once

#include <string>
#include <string_view>

inline std::string numtext(std::string_view head, long long n) {
    std::string s(head);
    s += std::to_string(n);
    return s;
}
