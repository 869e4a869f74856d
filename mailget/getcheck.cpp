// SPDX-License-Identifier: MIT
#include "getcheck.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "runfail.h"

namespace {

bool checkrun = false;

bool digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::size_t digitsmax = 19;  // every number of so many digits fits in 64 bits

}  // namespace

void checkon() { checkrun = true; }

bool checking() { return checkrun; }

bool stattotal(std::string_view stat, std::uint64_t& size) {
    // "+OK", spaces, the count, spaces, the size: the words are counted as statcount reads them.
    std::size_t i = stat.find(' ');
    if (i == std::string_view::npos) return false;
    i = stat.find_first_not_of(' ', i);
    while (i < stat.size() && digit(stat[i])) ++i;
    if (i >= stat.size() || stat[i] != ' ') return false;
    i = stat.find_first_not_of(' ', i);
    if (i == std::string_view::npos) return false;
    std::uint64_t v = 0;
    std::size_t n = 0;
    for (; i < stat.size() && digit(stat[i]); ++i, ++n) {
        if (n == digitsmax) return false;
        v = v * 10 + static_cast<std::uint64_t>(stat[i] - '0');
    }
    if (n == 0 || (i < stat.size() && stat[i] != ' ')) return false;
    size = v;
    return true;
}

void checkreport(std::string_view stat, int count, const checkkept& k) {
    std::string out = "messages: " + std::to_string(count) + "\n";
    std::uint64_t size = 0;
    out += "size: " + (stattotal(stat, size) ? std::to_string(size) : std::string("unknown")) + "\n";
    long waiting = count;
    if (k.keep) {
        out += "new: " + std::to_string(k.fresh) + "\n";
        waiting = k.fresh;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (waiting == 0) runfailed(runfail::nomail);
}
