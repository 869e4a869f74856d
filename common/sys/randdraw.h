// SPDX-License-Identifier: MIT
// The pseudo-random generator of mailget's file names: draws from 0 to 32767, seeded once per run.
//
// A generator of our own rather than the C library's, so that a seed gives the same draws on
// every platform and the tests can name the files a seed will produce.
#pragma once

#include <cstdint>

constexpr int randmax = 32767;  // the largest draw

// Starts the sequence afresh from seed.
void randseed(std::uint32_t seed);

// The next draw, 0 to randmax.
int randdraw();
