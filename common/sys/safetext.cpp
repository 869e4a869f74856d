// SPDX-License-Identifier: MIT
#include "safetext.h"

#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <locale.h>

#include "textkit.h"

namespace {

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

// The length of the valid UTF-8 sequence of a printable code point at the start of s, or 0 when
// its first byte is to be escaped (RFC 3629: no overlong form, no surrogate, nothing past
// U+10FFFF; and no C1 control).
std::size_t utf8printable(std::string_view s) {
    auto at = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = at(0);
    if (c < 0x80) return c >= 0x20 && c != 0x7f ? 1 : 0;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        if (c == 0xc2) lo = 0xa0;  // C2 80 to C2 9F are U+0080 to U+009F
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;  // below: overlong
        if (c == 0xed) hi = 0x9f;  // above: the surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;  // below: overlong
        if (c == 0xf4) hi = 0x8f;  // above: past U+10FFFF
    } else {
        return 0;  // a continuation byte alone, C0, C1 (overlong) or F5-FF
    }
    if (s.size() < len || at(1) < lo || at(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (!continuation(at(i))) return 0;
    return len;
}

bool byteprintable(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c >= 0xa0; }

// The length of the printable character at the start of text in set, or 0 when its first byte
// is to be escaped.
std::size_t printable(std::string_view text, textset set) {
    auto c = static_cast<unsigned char>(text.front());
    if (c == '\\') return 0;
    switch (set) {
    case textset::utf8: return utf8printable(text);
    case textset::bytes: return byteprintable(c) ? 1 : 0;
    case textset::ascii: return c >= 0x20 && c != 0x7f ? 1 : 0;
    }
    return 0;
}

void hexbyte(std::string& out, unsigned char c) {
    const char hex[4] = {'\\', 'x', hexlower[c >> 4], hexlower[c & 0xf]};
    out.append(hex, sizeof hex);
}

}  // namespace

textset localeset() {
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return textset::bytes;
    const char* set = nl_langinfo_l(CODESET, loc);
    textset got = set && std::strcmp(set, "UTF-8") == 0 ? textset::utf8 : textset::bytes;
    freelocale(loc);
    return got;
}

void safetext(std::string& out, std::string_view text, textset set) {
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text.front());
        std::size_t n = printable(text, set);
        if (n == 0) {
            hexbyte(out, c);
            n = 1;
        } else {
            out.append(text.data(), n);
        }
        text.remove_prefix(n);
    }
}
