// SPDX-License-Identifier: MIT
#include "getsize.h"

#include <cstdio>

#include "popdialog.h"
#include "ptrace.h"

namespace {

constexpr std::size_t notesize = 96;  // a note of the trace: a short text and two numbers

void bad(sizelist& l, const char* why) {
    if (!l.bad) l.why = why;
    l.bad = true;
}

void sizeseen(void* ctx, std::string_view text) {
    auto& l = *static_cast<sizelist*>(ctx);
    if (text == ".") return;
    if (!text.empty() && text[0] == '.') text.remove_prefix(1);
    if (l.bad) return;
    if (++l.lines > l.count) return bad(l, "more lines than messages");
    listitem e = listentry(text);
    if (!e.good) return bad(l, "a line without a message number and a size");
    if (e.msg > l.count) return bad(l, "a message number out of range");
    auto at = static_cast<std::size_t>(e.msg - 1);
    if (l.listed[at]) return bad(l, "a message listed twice");
    l.listed[at] = true;
    l.sizes[at] = e.size;
}

}  // namespace

netres sizelisting(sizelist& l, netsess& s, int secs, char* line, int count) {
    auto n = static_cast<std::size_t>(count);
    l.on = false;
    l.count = n;
    l.lines = 0;
    l.bad = false;
    l.sizes.assign(n, 0);
    l.listed.assign(n, false);
    netres r =
        waitreply(s, secs, line, listgoes, {sizeseen, &l}, replymax + (n + gslinesbeyond) * gslinemost);
    if (r != netres::ok) return r;
    if (!l.bad && l.lines < n) bad(l, "a message without a size");
    l.on = !l.bad;
    if (l.bad) {
        char text[notesize];
        std::snprintf(text, sizeof text, "Sizes: the LIST listing is not used; it has %s", l.why);
        ptnote(text);
    }
    return r;
}

sizeres sizecheck(const sizelist& l, std::string_view retr, int i, std::uint64_t stored) {
    if (!l.check) return sizeres::none;
    std::uint64_t size = 0;
    if (!statedsize(retr, size)) {
        if (!l.on || i < 1 || static_cast<std::size_t>(i) > l.count) return sizeres::none;
        size = l.sizes[static_cast<std::size_t>(i - 1)];
    }
    if (stored >= size) return sizeres::whole;
    char text[notesize];
    std::snprintf(text, sizeof text, "Sizes: message %d ended after %llu of its %llu octets", i,
                  static_cast<unsigned long long>(stored), static_cast<unsigned long long>(size));
    ptnote(text);
    return sizeres::shortfall;
}
