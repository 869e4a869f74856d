// SPDX-License-Identifier: MIT
#include "randdraw.h"

namespace {

// The linear congruential generator of the C standard's sample rand(): multiplier 1103515245,
// increment 12345, the draw taken from bits 16 to 30 of the state.
std::uint32_t randstate = 1;

}  // namespace

void randseed(std::uint32_t seed) { randstate = seed; }

int randdraw() {
    randstate = randstate * 1103515245u + 12345u;
    return static_cast<int>((randstate >> 16) & randmax);
}
