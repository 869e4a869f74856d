// SPDX-License-Identifier: MIT
#include "sysclock.h"

#include <ctime>

std::int64_t nowms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
