// SPDX-License-Identifier: MIT
#include "hosttext.h"

#include <arpa/inet.h>

bool splitport(std::string_view text, std::string_view& host, std::uint16_t& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view digits = text.substr(colon + 1);
    // Five digits keep n at 99999 or less, so it cannot overflow; leading zeros pass, "00025"
    // being 25.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n < 1 || n > 65535) return false;
    std::string_view before = text.substr(0, colon);
    bool bracketed = !before.empty() && before.back() == ']';
    // In "::1" the final 1 would pass as a port, but the colon left in front of it rules that out.
    if (!bracketed && before.find(':') != std::string_view::npos) return false;
    host = before;
    port = static_cast<std::uint16_t>(n);
    return true;
}

static bool dottedchar(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == ' ' || c == '[' || c == ']';
}

dotted dottedaddr(std::string_view host, in_addr& out) {
    if (host.empty()) return dotted::bad;
    for (char c : host)
        if (!dottedchar(c)) return dotted::no;
    std::size_t i = 0;
    auto blanks = [&] {
        while (i < host.size() && host[i] == ' ') ++i;
    };
    blanks();
    if (i < host.size() && host[i] == '[') ++i;
    std::uint32_t addr = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= host.size() || host[i] != '.') return dotted::bad;
            ++i;
        }
        std::size_t start = i;
        unsigned n = 0;
        // Stops after three digits, so "1234.0.0.1" reads 123 and then fails where a dot must
        // stand. Leading zeros stay decimal: "010" is 10.
        while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3)
            n = n * 10 + static_cast<unsigned>(host[i++] - '0');
        if (i == start || n > 255) return dotted::bad;
        addr = addr << 8 | n;
    }
    blanks();
    if (i < host.size() && host[i] == ']') ++i;
    blanks();
    if (i != host.size()) return dotted::bad;
    out.s_addr = htonl(addr);
    return dotted::good;
}
