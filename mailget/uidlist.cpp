// SPDX-License-Identifier: MIT
#include "uidlist.h"

#include <algorithm>

namespace {

constexpr std::uint64_t fnvbasis = 0xcbf29ce484222325ull;  // FNV-1a's 64-bit offset basis
constexpr std::uint64_t fnvprime = 0x100000001b3ull;       // and its prime
constexpr std::size_t decmost = 20;                        // digits of the largest 64-bit number

}  // namespace

std::uint64_t uidhash(std::string_view uid) {
    std::uint64_t h = fnvbasis;
    // Through unsigned char, a byte above 0x7f is not sign-extended into the upper bits of the
    // hash where char is signed.
    for (char ch : uid) h = (h ^ static_cast<unsigned char>(ch)) * fnvprime;
    return h;
}

bool plaindec(std::string_view s, std::uint64_t most, std::uint64_t& out) {
    if (s.empty() || s.size() > decmost || (s.size() > 1 && s[0] == '0')) return false;
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        auto d = static_cast<std::uint64_t>(ch - '0');
        // Tested before the multiplication. With most 255, "256" fails at the 6: v is 25 and (255
        // - 6) / 10 is 24.
        if (v > (most - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool uidok(std::string_view uid) {
    if (uid.empty() || uid.size() > uidmax) return false;
    for (char ch : uid)
        if (ch < '!' || ch > '~') return false;
    return true;
}

uidlres uidlbegin(uidllist& l, std::size_t count) {
    l = uidllist{};
    l.count = count;
    if (count > uidlistmax) return l.state = uidlres::toobig;
    l.at.assign(count, 0);
    return l.state;
}

uidlres uidladd(uidllist& l, std::string_view line) {
    if (l.state != uidlres::ok) return l.state;
    // The line is counted before it is read, so one past the count is toomany even if it repeats a
    // number.
    if (++l.lines > l.count) return l.state = uidlres::toomany;
    std::size_t sp = line.find(' ');
    std::size_t idat = line.find_first_not_of(' ', sp);
    if (sp == 0 || sp == std::string_view::npos || idat == std::string_view::npos)
        return l.state = uidlres::badline;
    std::uint64_t n;
    if (!plaindec(line.substr(0, sp), UINT64_MAX, n)) {
        // "007" is all digits and gives badnumber, "x1" gives badline.
        bool digits = line.substr(0, sp).find_first_not_of("0123456789") == std::string_view::npos;
        return l.state = digits ? uidlres::badnumber : uidlres::badline;
    }
    if (n == 0 || n > l.count) return l.state = uidlres::badnumber;
    std::string_view id = line.substr(idat);
    if (!uidok(id)) return l.state = uidlres::badid;
    std::uint32_t& slot = l.at[n - 1];
    if (slot) return l.state = uidlres::repeatednumber;
    // The offset is stored plus one, which keeps 0 for a number not listed. A first id of 4
    // characters gets 1, the second id gets 6 (4 characters, a NUL, plus one).
    slot = static_cast<std::uint32_t>(l.pool.size() + 1);
    l.pool.append(id);
    l.pool.push_back('\0');
    return l.state;
}

uidlres uidlend(uidllist& l) {
    if (l.state != uidlres::ok) return l.state;
    // A repeated id shows as a repeated hash; only then are the ids of that hash compared.
    std::vector<std::uint64_t> hashes;
    hashes.reserve(l.at.size());
    for (std::size_t n = 1; n <= l.at.size(); ++n) {
        if (!l.at[n - 1]) return l.state = uidlres::missing;
        hashes.push_back(uidhash(uidlof(l, n)));
    }
    std::sort(hashes.begin(), hashes.end());
    // Sorting has put equal hashes side by side. For a repeated one the ids are gathered again
    // from the listing, since hashes no longer tells whose they were. Different ids that share a
    // hash pass, and the inner loop skips the rest of that hash so it is searched once.
    for (std::size_t i = 1; i < hashes.size(); ++i) {
        if (hashes[i] != hashes[i - 1]) continue;
        std::vector<std::string_view> same;
        for (std::size_t n = 1; n <= l.at.size(); ++n)
            if (std::string_view id = uidlof(l, n); uidhash(id) == hashes[i]) same.push_back(id);
        std::sort(same.begin(), same.end());
        if (std::adjacent_find(same.begin(), same.end()) != same.end()) return l.state = uidlres::repeatedid;
        while (i + 1 < hashes.size() && hashes[i + 1] == hashes[i]) ++i;
    }
    return l.state;
}

std::string_view uidlof(const uidllist& l, std::size_t n) {
    if (n == 0 || n > l.at.size() || !l.at[n - 1]) return {};
    // The view ends at the id's NUL, which uidok keeps out of the id itself. It points into pool,
    // so a later uidladd or uidlbegin can leave it dangling.
    return l.pool.c_str() + (l.at[n - 1] - 1);
}
