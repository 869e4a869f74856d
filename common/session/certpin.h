// SPDX-License-Identifier: MIT
// A server certificate's fingerprint, the SHA-256 of its DER, and its text form as
// `openssl x509 -noout -fingerprint -sha256` prints it: upper-case hex pairs joined by colons.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::size_t pinsize = 32;               // the bytes of a SHA-256 digest
constexpr std::size_t pintextsize = pinsize * 3;  // "AB:" for each byte, the last ":" the NUL

using certpin = std::array<std::uint8_t, pinsize>;

// The text form of pin, NUL-terminated.
struct pintext {
    char text[pintextsize];
};
[[nodiscard]] pintext pinshow(const certpin& pin);

// Reads a fingerprint: 64 hex digits in either case, where a single colon may stand between any
// two pairs. False for anything else; pin is untouched then.
[[nodiscard]] bool pinread(std::string_view text, certpin& pin);
