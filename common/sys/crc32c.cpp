// SPDX-License-Identifier: MIT
#include "crc32c.h"

#include <cstring>

namespace {

// Eight bytes a step by tables.
constexpr std::uint32_t crcpoly = 0x82F63B78u;  // Castagnoli's polynomial, bits reversed

struct crctables {
    std::uint32_t t[8][256];
};

constexpr crctables makecrc() {
    crctables c{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ crcpoly : r >> 1;
        c.t[0][i] = r;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s) c.t[s][i] = (c.t[s - 1][i] >> 8) ^ c.t[0][c.t[s - 1][i] & 0xff];
    return c;
}

constexpr crctables crc = makecrc();

std::uint32_t word(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

#if defined(__x86_64__)
// SSE 4.2's crc32 instruction computes the same CRC-32C, eight bytes at a time: about 20 GB/s here
// against 2.6 GB/s for the tables, which a message of 200 MB feels.
static __attribute__((target("sse4.2"))) std::uint32_t crcwide(std::uint32_t c, const unsigned char* p,
                                                               std::size_t n) {
    std::uint64_t c64 = c;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        c64 = __builtin_ia32_crc32di(c64, v);
    }
    auto c32 = static_cast<std::uint32_t>(c64);
    for (; n > 0; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, *p);
    return c32;
}

static bool crcwideok() {
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return ok;
}
#endif

std::uint32_t crc32c(std::uint32_t sofar, std::span<const char> bytes) {
#if defined(__x86_64__)
    if (crcwideok())
        return ~crcwide(~sofar, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
#endif
    return crc32ctables(sofar, bytes);
}

std::uint32_t crc32ctables(std::uint32_t sofar, std::span<const char> bytes) {
    std::uint32_t c = ~sofar;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    const auto& t = crc.t;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint32_t lo = c ^ word(p), hi = word(p + 4);
        c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
            t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    }
    for (; n > 0; ++p, --n) c = (c >> 8) ^ t[0][(c ^ *p) & 0xff];
    return ~c;
}
