// SPDX-License-Identifier: MIT
// The monotonic clock of every wait, in milliseconds.
#pragma once

#include <cstdint>

std::int64_t nowms();
