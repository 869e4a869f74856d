// SPDX-License-Identifier: MIT
#include "certpin.h"

#include "textkit.h"

pintext pinshow(const certpin& pin) {
    pintext t{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < pinsize; ++i) {
        if (i) t.text[at++] = ':';
        t.text[at++] = hexupper[pin[i] >> 4];
        t.text[at++] = hexupper[pin[i] & 0xf];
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
        std::uint64_t v = 0;
        if (!hexnum(text.substr(i, 2), v)) return false;
        got[n] = static_cast<std::uint8_t>(v);
        i += 2;
    }
    if (i != text.size()) return false;
    pin = got;
    return true;
}
