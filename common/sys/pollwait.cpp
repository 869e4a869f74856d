// SPDX-License-Identifier: MIT
#include "pollwait.h"

#include <array>
#include <cerrno>
#include <poll.h>

#include "breakkey.h"
#include "sysio.h"

deadline deadlinein(int secs) {
    if (secs <= 0) return {nolimit};
    return {nowms() + static_cast<std::int64_t>(secs) * 1000};
}

deadline earlier(deadline a, deadline b) {
    if (a.at == nolimit) return b;
    if (b.at == nolimit) return a;
    return a.at < b.at ? a : b;
}

bool passed(deadline d) { return d.at != nolimit && nowms() >= d.at; }

// The poll() time-out until d: -1 for no limit. A poll that wakes before d has passed is
// simply repeated by the waits, so that none ends early.
static int polltimeout(deadline d) {
    if (d.at == nolimit) return -1;
    std::int64_t left = d.at - nowms();
    if (left <= 0) return 0;
    constexpr std::int64_t pollcap = 24 * 3600 * 1000;  // poll takes an int; wake once a day at most
    return static_cast<int>(left < pollcap ? left : pollcap);
}

int pollonce(std::span<pollfd> fds, deadline d, bool& brk) {
    std::array<pollfd, pollmax + 1> all{};
    std::size_t n = fds.size() < pollmax ? fds.size() : pollmax;
    for (std::size_t i = 0; i < n; ++i) {
        all[i] = fds[i];
        all[i].revents = 0;
    }
    all[n] = {brkfd(), POLLIN, 0};
    int nfds = static_cast<int>(n) + (all[n].fd >= 0 ? 1 : 0);
    int rc = syspoll(all.data(), static_cast<nfds_t>(nfds), polltimeout(d));
    for (std::size_t i = 0; i < n; ++i) fds[i].revents = all[i].revents;
    brk = all[n].revents != 0;
    return rc;
}

waitres pollwait(std::span<pollfd> fds, deadline d, bool cancel) {
    std::size_t n = fds.size() < pollmax ? fds.size() : pollmax;
    for (;;) {
        if (brkpending()) {
            if (cancel) return waitres::brk;
            brkcheck();
        }
        bool brk = false;
        int rc = pollonce(fds, d, brk);
        if (rc < 0 && errno != EINTR) return waitres::timeout;
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) any = any || fds[i].revents != 0;
        if (any) return waitres::ready;
        if (rc == 0 && passed(d)) return waitres::timeout;
    }
}
