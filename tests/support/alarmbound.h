// SPDX-License-Identifier: MIT
// A bound on a test that could hang when the code under test is wrong (an open waiting on a FIFO,
// a read that never ends): SIGALRM's default action ends the test program, which fails the test.
#pragma once

#include <unistd.h>

struct alarmbound {
    static constexpr unsigned seconds = 20;  // far beyond what any test bound by it takes
    alarmbound() { alarm(seconds); }
    ~alarmbound() { alarm(0); }
    alarmbound(const alarmbound&) = delete;
    alarmbound& operator=(const alarmbound&) = delete;
};
