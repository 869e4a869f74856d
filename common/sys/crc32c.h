// SPDX-License-Identifier: MIT
// CRC-32C (Castagnoli), the sum of stored message bytes and of the fetch journal's lines.
#pragma once

#include <cstdint>
#include <span>

constexpr std::uint32_t crc32cstart = 0;  // the sum of no bytes

// The CRC-32C of bytes following those whose sum is sofar: crc32c(crc32c(0, a), b) is the sum of
// a and b together.
[[nodiscard]] std::uint32_t crc32c(std::uint32_t sofar, std::span<const char> bytes);

// The same by tables alone, as processors without the CRC-32C instruction compute it.
[[nodiscard]] std::uint32_t crc32ctables(std::uint32_t sofar, std::span<const char> bytes);
