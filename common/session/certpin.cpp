// SPDX-License-Identifier: MIT
#include "certpin.h"

namespace {

constexpr char hexdigits[] = "0123456789ABCDEF";

int hexvalue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

pintext pinshow(const certpin& pin) {
    pintext t{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < pinsize; ++i) {
        if (i) t.text[at++] = ':';
        t.text[at++] = hexdigits[pin[i] >> 4];
        t.text[at++] = hexdigits[pin[i] & 0xf];
    }
    t.text[at] = '\0';
    return t;
}

bool pinread(std::string_view text, certpin& pin) {
    certpin got{};
    std::size_t i = 0;
    for (std::size_t n = 0; n < pinsize; ++n) {
        if (n && i < text.size() && text[i] == ':') ++i;
        if (text.size() - i < 2) return false;
        int hi = hexvalue(text[i]), lo = hexvalue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        got[n] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    if (i != text.size()) return false;
    pin = got;
    return true;
}
