// SPDX-License-Identifier: MIT
#include "dropname.h"

#include <cstdio>
#include <cstring>

#include "dirpath.h"
#include "randdraw.h"

std::uint16_t dropmap(int r) {
    // The largest draw gives 32767 * 65535 = 2147385345, which fits 32 bits, and divides down to
    // 65533.
    return static_cast<std::uint16_t>((static_cast<std::uint32_t>(r) * 65535u) / 32768u);
}

void dropname(int r1, int r2, char (&name)[dropnamesize]) {
    std::snprintf(name, sizeof name, "%04x%04x.POP", static_cast<unsigned>(dropmap(r2)),
                  static_cast<unsigned>(dropmap(r1)));
}

void dropdraw(char (&name)[dropnamesize]) {
    int r1 = randdraw();
    int r2 = randdraw();
    dropname(r1, r2, name);
}

void dropprefix(const char* popplace, char (&prefix)[dropprefixsize]) {
    // Cut short enough that the prefix always fits (popplace itself holds 49 characters at most).
    std::string_view dir(popplace, strnlen(popplace, dropprefixsize - 2));
    (void)dirjoin(dir, "", prefix);
}

bool isdropname(std::string_view name) {
    constexpr std::string_view popext = ".POP";
    constexpr std::size_t digits = dropnamesize - 1 - popext.size();
    // The length test comes first, so substr(8) cannot throw on a shorter name.
    if (name.size() != dropnamesize - 1 || name.substr(digits) != popext) return false;
    return name.substr(0, digits).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}
