// SPDX-License-Identifier: MIT
// The time limits of the tests' own waits: a point some milliseconds ahead, and what is left of it.
#pragma once

#include <chrono>

using clk = std::chrono::steady_clock;

// The point ms milliseconds from now.
inline clk::time_point after(int ms) { return clk::now() + std::chrono::milliseconds(ms); }

// Milliseconds left until end, 0 once it has passed.
inline int msleft(clk::time_point end) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
    return d < 0 ? 0 : static_cast<int>(d);
}
