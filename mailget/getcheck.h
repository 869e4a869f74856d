// SPDX-License-Identifier: MIT
// mailget --check: a login and STAT as a run makes them, then the count and total size of the
// waiting messages on standard output, and QUIT without RETR or DELE. Nothing is locked, stored,
// swept or journalled. The run ends with 0 when mail waits, and with exitnomail (79) when none does.
#pragma once

#include <cstdint>
#include <string_view>

// The run is a check (--check); asked by the run's steps with checking().
void checkon();
[[nodiscard]] bool checking();

// What POP3.KEEP makes of the waiting messages.
struct checkkept {
    bool keep = false;  // POP3.KEEP is on: only the messages not stored before are new mail
    long fresh = 0;     // their count (keeprun.h's keepnew)
};

// The report of a check on standard output, from STAT's accepted reply stat and its count:
// "messages: N", "size: OCTETS" (or "unknown" when the reply states no size) and, with keep,
// "new: N". Records runfail::nomail when nothing waits (nothing new under KEEP).
void checkreport(std::string_view stat, int count, const checkkept& k);

// The total size a STAT reply states after its count ("+OK 3 12345"); false when it states none
// (or one of more than 19 digits).
[[nodiscard]] bool stattotal(std::string_view stat, std::uint64_t& size);
