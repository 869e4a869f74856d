// SPDX-License-Identifier: MIT
// The waits of the programs: one poll() of some descriptors and the break key's pipe up to a
// deadline (pollonce), under every wait, and the wait that sleeps until a descriptor is ready,
// the deadline passes or the break key is pressed (pollwait).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sysclock.h"

struct pollfd;

// A point in time on the monotonic clock, in milliseconds; nolimit for a wait without end.
struct deadline {
    std::int64_t at;
};
constexpr std::int64_t nolimit = -1;

// A deadline secs seconds from now; 0 seconds means no limit.
deadline deadlinein(int secs);
// The earlier of two deadlines.
deadline earlier(deadline a, deadline b);
bool passed(deadline d);

enum class waitres {
    ready,    // a descriptor has events
    timeout,  // the deadline passed
    brk,      // the break key, and the caller asked to cancel on it
};

constexpr std::size_t pollmax = 20;  // the resolver's sockets and the one connection

// One poll() of fds (at most pollmax) and the break key's pipe, until d at most: poll's result (-1
// with errno), the events in fds' revents, and brk set when the break key's pipe woke it. The
// caller's own loop decides what a wake means.
int pollonce(std::span<pollfd> fds, deadline d, bool& brk);

// Sleeps until one of fds has events, d passes, or a break is pending. A pending break is acted
// on through brkcheck() (which does not return) unless cancel is set; then brk is returned and
// the break is left pending. At most pollmax descriptors.
waitres pollwait(std::span<pollfd> fds, deadline d, bool cancel);
