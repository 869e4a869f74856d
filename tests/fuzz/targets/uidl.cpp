// SPDX-License-Identifier: MIT
// The UIDL listing judge, with the STAT judge that gives it its count: the input's first line is
// the reply to STAT, every later one a line of the UIDL listing (dot-unstuffed, without its line
// end), up to a lone "." if there is one.
#include "fuzzinput.h"
#include "uidlist.h"
#include "popdialog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzztext(data, size);
    std::size_t end = text.find('\n');
    int count = 0;
    if (statcount(text.substr(0, end), count) != statjudge::counted) return 0;
    uidllist l;
    (void)uidlbegin(l, count);
    bool over = false;
    if (end != std::string_view::npos)
        fuzzlines(text.substr(end + 1), [&](std::string_view line) {
            if (over || (over = line == ".")) return;
            (void)uidladd(l, line);
        });
    if (uidlend(l) == uidlres::ok)
        for (std::size_t n = 1; n <= static_cast<std::size_t>(count); ++n)
            if (uidlof(l, n).empty()) fuzzfail("a listing judged whole that leaves a message without an id");
    return 0;
}
