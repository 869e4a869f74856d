// SPDX-License-Identifier: MIT
#include "sasl.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <string.h>

#include "hosttext.h"
#include "textkit.h"

namespace {

// A character's index is its six-bit value; b64value is the inverse, so the two must change
// together.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The test on n keeps an empty span, whose data may be null, away from explicit_bzero.
void wipe(void* p, std::size_t n) {
    if (n) explicit_bzero(p, n);
}

// Base64 of the pieces one after another, as if they were one text. The only temporary is the
// group of up to three bytes under way, wiped before it returns.
bool encodepieces(std::initializer_list<std::string_view> pieces, std::span<char> out, std::size_t& len) {
    std::size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    len = 0;
    // This test covers all of emit's writes, which check nothing themselves. Five bytes need
    // b64len(5) = 8 characters and a NUL, so out must hold 9.
    if (out.size() < b64len(total) + 1) {
        wipe(out.data(), out.size());
        return false;
    }
    unsigned char group[3];
    std::size_t have = 0;
    std::size_t at = 0;
    // Turns the first n bytes of group into four characters. Absent bytes count as zero, not as
    // what the previous group left there: "M" alone gives 0x4d0000, whose first six-bit parts, 19
    // and 16, make "TQ==".
    auto emit = [&](std::size_t n) {
        unsigned v = static_cast<unsigned>(group[0]) << 16 |
                     (n > 1 ? static_cast<unsigned>(group[1]) << 8 : 0u) |
                     (n > 2 ? static_cast<unsigned>(group[2]) : 0u);
        out[at++] = alphabet[v >> 18 & 63];
        out[at++] = alphabet[v >> 12 & 63];
        out[at++] = n > 1 ? alphabet[v >> 6 & 63] : '=';
        out[at++] = n > 2 ? alphabet[v & 63] : '=';
        v = 0;
        wipe(&v, sizeof v);
    };
    // have runs on from piece to piece, so padding can come only at the very end: after "user="
    // two bytes wait for the next piece to complete their group.
    for (std::string_view p : pieces) {
        for (char c : p) {
            group[have++] = static_cast<unsigned char>(c);
            if (have == 3) {
                emit(3);
                have = 0;
            }
        }
    }
    if (have) emit(have);
    wipe(group, sizeof group);
    out[at] = '\0';
    len = at;
    return true;
}

int b64value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The next word of text from at on, words parted by blanks (spaces or tabs); at moves past it.
std::string_view nextword(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::size_t from = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
    return text.substr(from, at - from);
}

// A host as the rule compares it: without its port, brackets and one final dot.
std::string_view barehost(std::string_view host) {
    // The port goes first, because the tests for a closing bracket and a final dot look at the
    // last character.
    std::string_view h = host;
    std::uint16_t port = 0;
    (void)splitport(host, h, port);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    return h;
}

// A name of labels parted by dots, none of them empty; an address is not one.
bool hostname(std::string_view h) {
    if (h.empty() || h.find(':') != std::string_view::npos) return false;  // IPv6
    in_addr a{};
    if (dottedaddr(h, a) != dotted::no) return false;  // IPv4, or what looks like one
    if (h.front() == '.' || h.back() == '.' || h.find("..") != std::string_view::npos) return false;
    return true;
}

// Counts dots plus one, which is right only for a name without empty labels; saslsamehost
// therefore asks hostname first.
std::size_t labels(std::string_view h) {
    std::size_t n = 1;
    for (char c : h) n += c == '.';
    return n;
}

}  // namespace

void saslwipe(std::span<char> buf) { wipe(buf.data(), buf.size()); }

bool b64encode(std::string_view in, std::span<char> out, std::size_t& len) {
    return encodepieces({in}, out, len);
}

bool b64decode(std::string_view text, std::span<char> out, std::size_t& len) {
    len = 0;
    unsigned v = 0;  // the group under way: bytes of what may be a secret
    // Bytes of earlier groups may already be in out when a later character is refused, so all of
    // out is wiped.
    auto fail = [&] {
        wipe(&v, sizeof v);
        wipe(out.data(), out.size());
        len = 0;
        return false;
    };
    if (text.size() % 4 != 0) return fail();
    std::size_t pad = 0;
    // Looks at the last two characters only. A third "=" is caught in the loop: in "T===" pad is
    // 2, and the "=" at j = 1 lies before 4 - pad.
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::size_t need = text.size() / 4 * 3 - pad;
    if (out.size() < need) return fail();
    std::size_t at = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int d = 0;
            if (c == '=') {
                if (!last || j < 4 - pad) return fail();
            } else {
                d = b64value(c);
                if (d < 0) return fail();
            }
            v = v << 6 | static_cast<unsigned>(d);
        }
        std::size_t n = last ? 3 - pad : 3;
        // Each byte string thus has one accepted text: "TQ==" leaves 0x4d0000 and passes, while
        // "TR==" leaves 0x4d1000, whose low 16 bits are not zero.
        if (n < 3 && (v & (n == 1 ? 0xffffu : 0xffu)) != 0) return fail();  // bits under the padding
        out[at++] = static_cast<char>(v >> 16 & 0xff);
        if (n > 1) out[at++] = static_cast<char>(v >> 8 & 0xff);
        if (n > 2) out[at++] = static_cast<char>(v & 0xff);
    }
    wipe(&v, sizeof v);
    len = at;
    return true;
}

bool saslplain(std::string_view user, std::string_view pass, std::span<char> out, std::size_t& len) {
    // NUL is what parts the fields, so one inside a name or password would move the boundary
    // between them.
    if (user.find('\0') != std::string_view::npos || pass.find('\0') != std::string_view::npos) {
        wipe(out.data(), out.size());
        len = 0;
        return false;
    }
    // The length is given because a view made from the literal alone would end at its NUL and be
    // empty.
    const std::string_view nul("\0", 1);
    return encodepieces({nul, user, nul, pass}, out, len);
}

bool sasllogin(std::string_view text, std::span<char> out, std::size_t& len) {
    return encodepieces({text}, out, len);
}

bool saslxoauth2(std::string_view user, std::string_view token, std::span<char> out, std::size_t& len) {
    if (user.find('\x01') != std::string_view::npos || token.find('\x01') != std::string_view::npos) {
        wipe(out.data(), out.size());
        len = 0;
        return false;
    }
    // The octal escapes stop after three digits; "\x01auth" would take the "a" as one more hex
    // digit.
    return encodepieces({"user=", user, "\001auth=Bearer ", token, "\001\001"}, out, len);
}

bool sasloauthbearer(std::string_view user, std::string_view host, std::uint16_t port, std::string_view token,
                     std::span<char> out, std::size_t& len) {
    auto refuse = [&] {
        wipe(out.data(), out.size());
        len = 0;
        return false;
    };
    if (user.size() > saslusermax || host.size() > saslhostmax) return refuse();
    if (user.find('\x01') != std::string_view::npos || token.find('\x01') != std::string_view::npos)
        return refuse();
    for (char c : host)
        if (c <= ' ' || c > '~') return refuse();
    // The authorisation identity with "," and "=" escaped (RFC 5801, saslname).
    char authz[3 * saslusermax];
    std::size_t n = 0;
    for (char c : user) {
        const char* esc = c == ',' ? "=2C" : c == '=' ? "=3D" : nullptr;
        if (!esc) {
            authz[n++] = c;
            continue;
        }
        std::memcpy(authz + n, esc, 3);
        n += 3;
    }
    char portdigits[8];
    int k = std::snprintf(portdigits, sizeof portdigits, "%u", static_cast<unsigned>(port));
    const std::string_view az(authz, n);
    const std::string_view pd(portdigits, static_cast<std::size_t>(k));
    const bool named = !host.empty();
    const bool made =
        encodepieces({user.empty() ? "n," : "n,a=", az, ",", named ? "\001host=" : "", named ? host : "",
                      named ? "\001port=" : "", named ? pd : "", "\001auth=Bearer ", token, "\001\001"},
                     out, len);
    wipe(authz, sizeof authz);
    return made;
}

saslchal saslchallenge(std::string_view line, std::span<char> out, std::size_t& len) {
    len = 0;
    std::string_view rest;
    if (line.size() >= 3 && line.substr(0, 3) == "334") rest = line.substr(3);
    else if (!line.empty() && line[0] == '+') rest = line.substr(1);
    else return saslchal::none;
    if (!rest.empty() && rest[0] != ' ') return saslchal::none;  // "3345", "+OK"
    // One blank is dropped here; a second would reach b64decode and make the challenge bad. A bare
    // "334" or "+" leaves nothing, which decodes to an empty text.
    if (!rest.empty()) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    return b64decode(rest, out, len) ? saslchal::text : saslchal::bad;
}

// With "PLAIN" and a limit of 255 the fixed part is 13, leaving 242 octets; base64 comes in fours,
// so 240 is the longest response that goes inline.
bool saslinline(std::string_view mech, std::size_t resplen, std::size_t limit) {
    // "AUTH" SP mech SP response CR LF
    return 4 + 1 + mech.size() + 1 + resplen + 2 <= limit;
}

void saslnames(std::string_view words, saslmechs& m) {
    std::size_t at = 0;
    for (std::string_view w = nextword(words, at); !w.empty(); w = nextword(words, at)) {
        if (nocaseeq(w, "PLAIN")) m.plain = true;
        else if (nocaseeq(w, "LOGIN")) m.login = true;
        else if (nocaseeq(w, "XOAUTH2")) m.xoauth2 = true;
        else if (nocaseeq(w, "OAUTHBEARER")) m.oauthbearer = true;
    }
}

void ehloauth(std::string_view line, saslmechs& m) {
    std::string_view l = line;
    if (l.size() >= 4 && l[0] >= '0' && l[0] <= '9' && l[1] >= '0' && l[1] <= '9' && l[2] >= '0' &&
        l[2] <= '9' && (l[3] == '-' || l[3] == ' '))
        l.remove_prefix(4);
    else if (l.size() == 3 && l[0] >= '0' && l[0] <= '9') return;
    std::size_t at = 0;
    std::string_view key = nextword(l, at);
    std::string_view first;  // the old form: "AUTH=PLAIN LOGIN"
    if (key.size() > 5 && nocaseeq(key.substr(0, 5), "AUTH=")) {
        first = key.substr(5);
    } else if (!nocaseeq(key, "AUTH")) {
        return;
    }
    m.auth = true;
    saslnames(first, m);
    saslnames(l.substr(at), m);
}

saslmechs ehlomechs(std::string_view reply) {
    saslmechs m{};
    while (!reply.empty()) {
        std::size_t end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ehloauth(line, m);
        // Must come before the next step: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would not end.
        if (end == std::string_view::npos) break;
        reply.remove_prefix(end + 1);
    }
    return m;
}

saslmech smtpchoose(const saslmechs& m) {
    if (m.plain) return saslmech::plain;
    if (m.login) return saslmech::login;
    return saslmech::none;
}

bool sasloffered(const saslmechs& offered, saslmech m) {
    switch (m) {
    case saslmech::none: return false;
    case saslmech::plain: return offered.plain;
    case saslmech::login: return offered.login;
    case saslmech::xoauth2: return offered.xoauth2;
    case saslmech::oauthbearer: return offered.oauthbearer;
    }
    return false;
}

const char* saslsent(saslmech m) {
    static constexpr const char* sent[] = {"AUTH", "AUTH PLAIN", "AUTH LOGIN", "AUTH XOAUTH2",
                                           "AUTH OAUTHBEARER"};
    const auto i = static_cast<std::size_t>(m);
    return i < std::size(sent) ? sent[i] : sent[0];
}

const char* saslmechname(saslmech m) {
    const char* sent = saslsent(m);
    return sent[4] ? sent + 5 : "";
}

bool saslsamehost(std::string_view pophost, std::string_view smtphost) {
    std::string_view p = barehost(pophost);
    std::string_view s = barehost(smtphost);
    if (p.empty() || s.empty()) return false;
    if (nocaseeq(p, s)) return true;
    if (!hostname(p) || !hostname(s)) return false;
    // Both names hold three labels or more, so that what is left holds two or more.
    if (labels(p) < 3 || labels(s) < 3) return false;
    return nocaseeq(p.substr(p.find('.') + 1), s.substr(s.find('.') + 1));
}

saslmask saslmasked(std::string_view line, bool response) {
    if (response) return line.empty() ? saslmask{} : saslmask{saslshow::mask, 0};
    if (nocasehead(line, "PASS") && (line.size() == 4 || line[4] == ' ')) return {saslshow::head, 4};
    if (!nocasehead(line, "AUTH ")) return {};
    std::size_t at = 5;
    while (at < line.size() && line[at] != ' ') ++at;
    if (at == 5) return {saslshow::head, 4};  // not our form: all of it hidden behind "AUTH"
    if (at == line.size()) return {};         // "AUTH <mech>" alone
    return {saslshow::head, at};
}
