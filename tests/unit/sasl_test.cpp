// SPDX-License-Identifier: MIT
// The SASL texts: base64 against RFC 4648's vectors, the exact responses of PLAIN, LOGIN,
// XOAUTH2 and OAUTHBEARER, challenges, the POP3 rule of 255 octets at its edge, the SMTP mechanism from EHLO
// replies, the host rule for the POP.CFG password and what the trace shows of a secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "sasl.h"

namespace {

// Encodes into exactly the text's length plus one for the NUL. The buffer starts as 'x' and len as
// 99, so a length or terminator that b64encode failed to write shows up here instead of passing by
// luck.
std::string enc(std::string_view in) {
    std::vector<char> out(b64len(in.size()) + 1, 'x');
    std::size_t len = 99;
    EXPECT_TRUE(b64encode(in, out, len));
    EXPECT_EQ(len, b64len(in.size()));
    EXPECT_EQ(out[len], '\0');
    return std::string(out.data(), len);
}

// The decoded text, or "<bad>".
std::string dec(std::string_view text) {
    // Filled with 'x' so that the wipe check below means something: a buffer that began as zeros
    // would pass it even if a failed decode had left it untouched.
    std::vector<char> out(b64rawmax(text.size()) + 1, 'x');
    std::size_t len = 99;
    if (!b64decode(text, out, len)) {
        // A refused text must leave nothing behind: len is 0 and the whole buffer is zero,
        // including bytes decoded before the fault was met.
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return c == 0; })) << "not wiped";
        return "<bad>";
    }
    return std::string(out.data(), len);
}

// True for an empty span as well, so a caller must pass the full range it wants checked.
bool zeros(std::span<const char> b) {
    return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

// The same n and seed give the same bytes in each run, since the standard fixes the output of
// mt19937. A failing length can therefore be repeated.
std::string randombytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g() & 0xff);
    return s;
}

// The PLAIN response in base64, without the "AUTH PLAIN " before it. Only for input that must be
// accepted; refusals are tested by calling saslplain directly.
std::string plain(std::string_view user, std::string_view pass) {
    std::array<char, saslrespmax> out{};
    std::size_t len = 0;
    EXPECT_TRUE(saslplain(user, pass, out, len));
    return std::string(out.data(), len);
}

std::string xoauth2(std::string_view user, std::string_view token) {
    std::vector<char> out(saslrespmax);
    std::size_t len = 0;
    EXPECT_TRUE(saslxoauth2(user, token, out, len));
    return std::string(out.data(), len);
}

// One LOGIN answer. User name and password go through the same call, each as the base64 of the
// bare text.
std::string login(std::string_view text) {
    std::array<char, saslrespmax> out{};
    std::size_t len = 0;
    EXPECT_TRUE(sasllogin(text, out, len));
    return std::string(out.data(), len);
}

// The line as the trace would show it.
std::string shown(std::string_view line, bool response = false) {
    // saslmasked judges the line and this builds the visible text from its answer. With head, the
    // first m.keep characters stay, and the space before the mask is added here, so keep does not
    // count it.
    saslmask m = saslmasked(line, response);
    switch (m.show) {
    case saslshow::clear: return std::string(line);
    case saslshow::head: return std::string(line.substr(0, m.keep)) + " " + saslhidden;
    case saslshow::mask: return saslhidden;
    }
    // Reached only if show holds none of the three values above; "?" then matches no expected
    // text.
    return "?";
}

// RFC 4648, section 10.
TEST(sasl, base64vectors) {
    // Lengths 0 to 6 pass twice through each remainder of three, which decides the padding: "f"
    // ends in two "=", "fo" in one, "foo" in none.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [raw, text] : vectors) {
        EXPECT_EQ(enc(raw), text) << raw;
        EXPECT_EQ(dec(text), raw) << text;
    }
    // Bytes 00 ff fe split into the six-bit values 0, 15, 63 and 62, which gives "A", "P", "/" and
    // "+": the two non-alphanumeric characters of the alphabet are both used. The length 3 is
    // spelled out because the text starts with a NUL.
    EXPECT_EQ(enc(std::string("\0\xff\xfe", 3)), "AP/+");
    EXPECT_EQ(dec("AP/+"), std::string("\0\xff\xfe", 3));
}

TEST(sasl, base64roundtrips) {
    // The length doubles as the seed, so each round has its own bytes, and the number printed on
    // failure is enough to rebuild them.
    for (std::size_t n = 0; n < 200; ++n) {
        std::string raw = randombytes(n, static_cast<unsigned>(n));
        EXPECT_EQ(dec(enc(raw)), raw) << n;
    }
    // A token of 16 KiB, as a password command may print.
    std::string token = randombytes(saslsecretmax, 16);
    std::string text = enc(token);
    // 16384 bytes make 5462 groups of three, the last one padded, and 5462 * 4 = 21848 characters.
    EXPECT_EQ(text.size(), 21848u);
    EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);  // one line
    EXPECT_EQ(dec(text), token);
}

TEST(sasl, base64refusesbadtext) {
    // Wrong padding, text after the padding, white space, the URL alphabet's "-" and "_", and a
    // byte above 0x7f are all refused. "Zh==" and "Zm9=" look well formed but carry bits the
    // decoded bytes do not use: "h" is 33, binary 100001, and its low four bits should be zero.
    for (const char* bad : {"Zg=", "Zg", "Z", "Zg=a", "Z===", "====", "Zm9v====", "Zg==Zg==", "Zh==", "Zm9=",
                            "Zm9v\r\n", "Zm 9v", "Zm9v-_==", "Zm9\x80"})
        EXPECT_EQ(dec(bad), "<bad>") << bad;
}

TEST(sasl, base64needsroom) {
    std::array<char, 9> out;
    out.fill('x');
    std::size_t len = 7;
    EXPECT_TRUE(b64encode("foobar", out, len));  // 8 and the NUL
    EXPECT_EQ(std::string(out.data()), "Zm9vYmFy");
    out.fill('x');
    // Eight bytes hold the eight characters but not the NUL, so the call fails as a whole: no
    // shortened text, len 0 and the given part wiped.
    EXPECT_FALSE(b64encode("foobar", std::span<char>(out).first(8), len));
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(zeros(std::span<char>(out).first(8)));
    out.fill('x');
    // "foobar" is six bytes and does not fit in five.
    EXPECT_FALSE(b64decode("Zm9vYmFy", std::span<char>(out).first(5), len));
    EXPECT_TRUE(zeros(std::span<char>(out).first(5)));
    // Also eight characters, but the padding leaves five bytes, which fill the span exactly. The
    // decoder goes by the real decoded size and asks for no room for a NUL, so callers must use
    // len.
    EXPECT_TRUE(b64decode("Zm9vYmE=", std::span<char>(out).first(5), len));
    EXPECT_EQ(std::string(out.data(), len), "fooba");
}

TEST(sasl, plainresponse) {
    // RFC 4616's example, without an authorisation identity.
    EXPECT_EQ(plain("tim", "tanstaaftanstaaf"), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
    // The length counts both NULs: 1 + 15 for the login + 1 + 10 for the password, whose a-umlaut
    // is two bytes in UTF-8. The password is passed on byte for byte.
    EXPECT_EQ(dec(plain("joe@example.org", "p\xc3\xa4ss word")),
              std::string("\0joe@example.org\0p\xc3\xa4ss word", 27));
    std::array<char, saslrespmax> out;
    out.fill('x');
    std::size_t len = 5;
    // NUL separates the fields of PLAIN, so one inside the password or the login would move the
    // border between them. Both are refused, and out is cleared of its 'x' filling.
    EXPECT_FALSE(saslplain("tim", std::string("a\0b", 3), out, len));
    EXPECT_TRUE(zeros(out));
    EXPECT_FALSE(saslplain(std::string("t\0m", 3), "pw", out, len));
    // The raw text is 1 + 3 + 1 + 16 = 21 bytes, hence 28 characters, and the NUL makes 29: one
    // byte less is refused.
    EXPECT_FALSE(saslplain("tim", "tanstaaftanstaaf", std::span<char>(out).first(28), len));
    EXPECT_TRUE(saslplain("tim", "tanstaaftanstaaf", std::span<char>(out).first(29), len));
}

TEST(sasl, loginresponses) {
    EXPECT_EQ(login("joe@example.org"), "am9lQGV4YW1wbGUub3Jn");
    EXPECT_EQ(login("p\xc3\xa4ss word"), "cMOkc3Mgd29yZA==");
    std::array<char, 64> out{};
    std::size_t len = 0;
    // The code and its space are cut off and the rest is decoded. The same function takes SMTP's
    // "334 " and POP3's "+ ".
    EXPECT_EQ(saslchallenge("334 VXNlcm5hbWU6", out, len), saslchal::text);
    EXPECT_EQ(std::string(out.data(), len), "Username:");
    EXPECT_EQ(saslchallenge("334 UGFzc3dvcmQ6", out, len), saslchal::text);
    EXPECT_EQ(std::string(out.data(), len), "Password:");
    EXPECT_EQ(saslchallenge("+ UGFzc3dvcmQ6", out, len), saslchal::text);  // POP3
    EXPECT_EQ(std::string(out.data(), len), "Password:");
}

TEST(sasl, challenges) {
    std::array<char, 128> out{};
    // Starts at 9 so that the check for an empty challenge proves len was set to 0.
    std::size_t len = 9;
    EXPECT_EQ(saslchallenge("334 ", out, len), saslchal::text);
    EXPECT_EQ(len, 0u);
    // A server may leave out the space when it has nothing to say; that is still a challenge with
    // empty text, not a final reply.
    EXPECT_EQ(saslchallenge("334", out, len), saslchal::text);
    EXPECT_EQ(saslchallenge("+ ", out, len), saslchal::text);
    EXPECT_EQ(saslchallenge("+", out, len), saslchal::text);
    EXPECT_EQ(len, 0u);
    // A refused XOAUTH2 token: the server's error as JSON.
    EXPECT_EQ(saslchallenge("334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL21ha"
                            "WwuZ29vZ2xlLmNvbS8ifQ==",
                            out, len),
              saslchal::text);
    EXPECT_EQ(std::string(out.data(), len),
              "{\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"https://mail.google.com/\"}");
    // None of these asks for another answer. "3345 x" and "+OK" begin like a challenge, so the
    // code or the "+" must be followed by a space or the end of the line.
    for (const char* final : {"235 2.7.0 Authentication successful", "535 5.7.8 failed", "+OK Logged in.",
                              "-ERR [AUTH] failed", "3345 x", "", "250 ok"})
        EXPECT_EQ(saslchallenge(final, out, len), saslchal::none) << final;
    EXPECT_EQ(saslchallenge("334 not base64!", out, len), saslchal::bad);
    EXPECT_EQ(saslchallenge("+ Zg=", out, len), saslchal::bad);
    // Six decoded bytes do not fit in five: the challenge is reported as bad, never handed over
    // cut short.
    EXPECT_EQ(saslchallenge("334 Zm9vYmFy", std::span<char>(out).first(5), len), saslchal::bad);
}

// Google's example of the XOAUTH2 string.
TEST(sasl, xoauth2response) {
    EXPECT_EQ(xoauth2("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
              "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmh"
              "kSFJoZG1semRHRXVZMjl0Q2cBAQ==");
    // The ^A is written in octal because "\x01auth" would read the "a" as a further hex digit; an
    // octal escape ends after three digits.
    EXPECT_EQ(dec(xoauth2("joe", "tok")), "user=joe\001auth=Bearer tok\001\001");
    std::vector<char> out(saslrespmax, 'x');
    std::size_t len = 0;
    // ^A ends each field of this string, so one within the token or the login could start a field
    // of its own.
    EXPECT_FALSE(saslxoauth2("joe", "to\x01k", out, len));
    EXPECT_TRUE(zeros(out));
    EXPECT_FALSE(saslxoauth2("j\x01oe", "tok", out, len));
}

// RFC 7628's example (section 4.1) byte for byte, and the rest of the GS2 header's rules: "," and
// "=" in the login escaped (RFC 5801), "n,," for no login, no host or port when none is named;
// a ^A in the login or the token, or a host that is not printable ASCII, refused and out wiped.
TEST(sasl, oauthbearerresponse) {
    auto bearer = [](std::string_view user, std::string_view host, std::uint16_t port,
                     std::string_view token) {
        std::vector<char> out(saslrespmax, 'x');
        std::size_t len = 0;
        // Folds the result into one string so that the table needs a single column: the decoded
        // text, "<refused>", or "<unwiped>" when a refusal left bytes in out.
        if (!sasloauthbearer(user, host, port, token, out, len))
            return zeros(out) ? std::string("<refused>") : "<unwiped>";
        return dec(std::string_view(out.data(), len));
    };
    std::vector<char> out(saslrespmax);
    std::size_t len = 0;
    ASSERT_TRUE(sasloauthbearer("user@example.com", "server.example.com", 143,
                                "vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg==", out, len));
    EXPECT_EQ(std::string(out.data(), len),
              "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9QmVhcmVyIHZGOW"
              "RmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2c9PQEB");
    struct bcase {
        std::string user, host;
        std::uint16_t port;
        std::string token, raw;
    };
    // The escaping must be done in one pass. "=," becomes "=3D=2C"; replacing the comma first and
    // the equals sign after it would turn "=2C" into "=3D2C". With an empty host and port 0 both
    // fields vanish, while the ^A after the header stays.
    const bcase cases[] = {
        {"a,b=c", "mail.example", 995, "t", "n,a=a=2Cb=3Dc,\1host=mail.example\1port=995\1auth=Bearer t\1\1"},
        {"=,", "h", 1, "t", "n,a==3D=2C,\1host=h\1port=1\1auth=Bearer t\1\1"},
        {"", "::1", 465, "t", "n,,\1host=::1\1port=465\1auth=Bearer t\1\1"},
        {"joe", "", 0, "tok", "n,a=joe,\1auth=Bearer tok\1\1"},
        {"jo\1e", "h", 1, "t", "<refused>"},
        {"joe", "h", 1, "to\1k", "<refused>"},
        {"joe", "h\tx", 1, "t", "<refused>"},
        {"joe", "h\x80", 1, "t", "<refused>"},
        {std::string(saslusermax + 1, 'u'), "h", 1, "t", "<refused>"},
    };
    for (const bcase& c : cases) EXPECT_EQ(bearer(c.user, c.host, c.port, c.token), c.raw) << c.user;
}

// The longest login and token fit saslrespmax exactly.
TEST(sasl, longestresponsefits) {
    const std::string user(saslusermax, 'u');
    // 16384 / 4 * 3 = 12288 random bytes encode to exactly 16384 characters without padding. The
    // token thus looks like a real one and sits right on the limit.
    const std::string token = enc(randombytes(saslsecretmax / 4 * 3, 7)).substr(0, saslsecretmax);
    ASSERT_EQ(token.size(), saslsecretmax);
    std::vector<char> out(saslrespmax, 'x');
    std::size_t len = 0;
    ASSERT_TRUE(saslxoauth2(user, token, out, len));
    const std::string raw = "user=" + user + "\001auth=Bearer " + token + "\001\001";
    EXPECT_EQ(dec(std::string_view(out.data(), len)), raw);
    EXPECT_TRUE(saslplain(user, token, out, len));
    // The NUL between the fields is added as a char; as the literal "\0" it would count as an
    // empty string and add nothing.
    EXPECT_EQ(dec(std::string_view(out.data(), len)), std::string(1, '\0') + user + '\0' + token);
    // The longest of all: OAUTHBEARER with a login of "," only (each escaped to three) and the
    // longest host and port.
    const std::string commas(saslusermax, ',');
    const std::string host(saslhostmax, 'h');
    ASSERT_TRUE(sasloauthbearer(commas, host, 65535, token, out, len));
    // len leaves out the NUL, so the sum means the buffer is full to the last byte. This ties
    // saslrespmax to the limits for login, host and secret: changing one of them without the other
    // fails here.
    EXPECT_EQ(len + 1, saslrespmax);
    std::string esc;
    for (std::size_t i = 0; i < saslusermax; ++i) esc += "=2C";
    EXPECT_EQ(dec(std::string_view(out.data(), len)),
              "n,a=" + esc + ",\001host=" + host + "\001port=65535\001auth=Bearer " + token + "\001\001");
    // The same input with one byte less room must be refused, which shows that saslrespmax is not
    // larger than needed.
    EXPECT_FALSE(
        sasloauthbearer(commas, host, 65535, token, std::span<char>(out).first(saslrespmax - 1), len));
}

// "AUTH PLAIN " + response + CR LF: 13 octets around it, so 242 is the longest response on the line.
TEST(sasl, pop3lineruleatitsedge) {
    EXPECT_TRUE(saslinline("PLAIN", 242));
    EXPECT_FALSE(saslinline("PLAIN", 243));
    // "XOAUTH2" is two letters longer than "PLAIN", so the limit falls by two: 15 + 240 = 255.
    EXPECT_TRUE(saslinline("XOAUTH2", 240));
    EXPECT_FALSE(saslinline("XOAUTH2", 241));
    EXPECT_TRUE(saslinline("PLAIN", 0));
    EXPECT_EQ(pop3linemax, 255u);
    // Real responses: with "joe", a password of 175 bytes gives 240 characters, one of 178 gives 244.
    const std::string user = "joe";
    // The raw text is 5 bytes plus the password: 180 bytes give 240 characters, 183 give 244.
    // Base64 grows in steps of four, so a real response never has the 242 of the limit itself.
    std::string r1 = plain(user, std::string(175, 'p'));
    std::string r2 = plain(user, std::string(178, 'p'));
    ASSERT_EQ(r1.size(), 240u);
    ASSERT_EQ(r2.size(), 244u);
    EXPECT_EQ(("AUTH PLAIN " + r1 + "\r\n").size(), 253u);
    EXPECT_TRUE(saslinline("PLAIN", r1.size()));
    EXPECT_FALSE(saslinline("PLAIN", r2.size()));
    // SMTP's command line (RFC 5321: 512 octets) through the same rule.
    EXPECT_TRUE(saslinline("PLAIN", 496, 512));
    // 13 + 500 = 513 is one octet too many, while 496 gives 509 and fits.
    EXPECT_FALSE(saslinline("PLAIN", 500, 512));
}

// Runs both steps as one: ehlomechs gathers the offers from the whole reply, then smtpchoose picks
// one.
saslmech chosen(std::string_view reply) { return smtpchoose(ehlomechs(reply)); }

TEST(sasl, smtpmechanismfromehlo) {
    EXPECT_EQ(
        chosen("250-mail.example.com Hello\r\n250-PIPELINING\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n"),
        saslmech::plain);
    EXPECT_EQ(chosen("250-mail.example.com\r\n250-AUTH LOGIN CRAM-MD5\r\n250 SIZE 10240000"),
              saslmech::login);
    EXPECT_EQ(chosen("250-mail.example.com\r\n250 AUTH LOGIN\r\n"), saslmech::login);
    // PLAIN wins although LOGIN is named first: the server's order does not count.
    EXPECT_EQ(chosen("250-mail.example.com\r\n250 AUTH LOGIN PLAIN\r\n"), saslmech::plain);
    // The old form, alone and beside the new one.
    EXPECT_EQ(chosen("250-mail.example.com\n250-AUTH=PLAIN\n250 SIZE\n"), saslmech::plain);
    // The offers of several AUTH lines add up: LOGIN comes from the first, PLAIN only from the
    // second.
    EXPECT_EQ(chosen("250-mail.example.com\r\n250-AUTH LOGIN\r\n250-AUTH=LOGIN PLAIN\r\n250 HELP"),
              saslmech::plain);
    EXPECT_EQ(chosen("250-mail.example.com\r\n250-auth=login\r\n250 HELP"), saslmech::login);
    EXPECT_EQ(chosen("250-x\r\n250-auth plain\r\n250 HELP"), saslmech::plain);
    // None.
    saslmechs m = ehlomechs("250-mail.example.com\r\n250-SIZE 1000\r\n250 8BITMIME\r\n");
    EXPECT_FALSE(m.auth);
    EXPECT_EQ(smtpchoose(m), saslmech::none);
    // auth tells that an AUTH line was seen, even if nothing on it can be used. XOAUTH2 is noted
    // in its own flag, but smtpchoose does not pick it, so the caller has to look at that flag
    // itself.
    m = ehlomechs("250-mail.example.com\r\n250 AUTH CRAM-MD5 XOAUTH2\r\n");
    EXPECT_TRUE(m.auth);
    EXPECT_TRUE(m.xoauth2);
    EXPECT_EQ(smtpchoose(m), saslmech::none);
    // The keyword must be the whole word "AUTH"; a longer word that merely contains it offers
    // nothing.
    EXPECT_EQ(chosen("250-AUTHX PLAIN\r\n250-X-AUTH PLAIN\r\n250 XAUTH=LOGIN"), saslmech::none);
    EXPECT_EQ(chosen("250 mail.example.com PLAIN LOGIN"), saslmech::none);  // not an AUTH line
    EXPECT_EQ(chosen(""), saslmech::none);
    // Line by line, as a reply is read.
    saslmechs l{};
    // ehloauth only adds to l, so l must start empty, and a line without AUTH, such as the last
    // one here, leaves the earlier finds in place.
    ehloauth("250-mail.example.com", l);
    ehloauth("250-AUTH\tLOGIN", l);
    ehloauth("250 HELP", l);
    EXPECT_TRUE(l.login);
    EXPECT_FALSE(l.plain);
    EXPECT_STREQ(saslmechname(saslmech::plain), "PLAIN");
    EXPECT_STREQ(saslmechname(saslmech::login), "LOGIN");
    EXPECT_STREQ(saslmechname(saslmech::xoauth2), "XOAUTH2");
    EXPECT_STREQ(saslmechname(saslmech::none), "");
    EXPECT_STREQ(saslsent(saslmech::xoauth2), "AUTH XOAUTH2");
    // Without a mechanism the name is empty, and the text for the sent command shrinks to the bare
    // verb without a trailing space.
    EXPECT_STREQ(saslsent(saslmech::none), "AUTH");
}

TEST(sasl, hostrule) {
    struct row {
        const char* pop;
        const char* smtp;
        bool same;
    };
    const row table[] = {
        {"pop.example.com", "smtp.example.com", true},
        {"POP.Example.COM:995", "smtp.example.com:465", true},
        {"pop.example.com", "pop.example.com:587", true},
        {"pop.gmail.com.", "smtp.gmail.com", true},
        {"pop3.mail.example.co.uk", "smtp.mail.example.co.uk", true},
        {"pop.example.com", "smtp.example.org", false},
        {"pop.example.com", "example.com", false},
        {"example.com", "smtp.example.com", false},
        {"pop.mail.example.com", "smtp.example.com", false},
        {"pop.a.example.com", "smtp.b.example.com", false},
        {"a.com", "b.com", false},          // only "com" in common
        {"mail.com", "MAIL.com:25", true},  // itself
        {"localhost", "localhost:2525", true},
        {"localhost", "mailhost", false},
        {"127.0.0.1:110", "127.0.0.1:25", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.1.2.3", "11.1.2.3", false},
        {"10.1.2.3", "mail.1.2.3", false},
        {"[::1]:1100", "::1", true},
        {"[::1]", "[::2]", false},
        {"2001:db8::1", "2001:db8::2", false},
        {"pop..com", "smtp..com", false},
        {".example.com", "x.example.com", false},
        {"pop.example.com", "smtp.example.com:bad", false},
        {"", "", false},
        {"", "smtp.example.com", false},
    };
    for (const row& r : table) {
        EXPECT_EQ(saslsamehost(r.pop, r.smtp), r.same) << r.pop << " / " << r.smtp;
        // The rule must not depend on which host comes first, so each row is also tested the other
        // way round.
        EXPECT_EQ(saslsamehost(r.smtp, r.pop), r.same) << r.smtp << " / " << r.pop;
    }
}

TEST(sasl, tracemasks) {
    EXPECT_EQ(shown("AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm"), "AUTH PLAIN ********");
    EXPECT_EQ(shown("AUTH XOAUTH2 dXNlcj1qb2UBYXV0aD1CZWFyZXIgdG9rAQE="), "AUTH XOAUTH2 ********");
    EXPECT_EQ(shown("auth plain AHRpbQ=="), "auth plain ********");
    EXPECT_EQ(shown("AUTH PLAIN "), "AUTH PLAIN ********");  // the first piece of a long line
    EXPECT_EQ(shown("AUTH LOGIN am9l"), "AUTH LOGIN ********");
    // With two spaces the word after the first one is empty, so no mechanism is recognised and
    // everything after "AUTH" is hidden.
    EXPECT_EQ(shown("AUTH  PLAIN x"), "AUTH ********");
    // Without an initial response there is nothing to hide, and the mechanism stays readable.
    EXPECT_EQ(shown("AUTH PLAIN"), "AUTH PLAIN");
    EXPECT_EQ(shown("AUTH LOGIN"), "AUTH LOGIN");
    EXPECT_EQ(shown("AUTH"), "AUTH");
    EXPECT_EQ(shown("PASS secret"), "PASS ********");
    // PASS is masked even with nothing after it, unlike the bare AUTH lines above.
    EXPECT_EQ(shown("PASS"), "PASS ********");
    EXPECT_EQ(shown("USER joe"), "USER joe");
    // Only the whole word "AUTH" counts as the command; a longer verb is shown as it is.
    EXPECT_EQ(shown("AUTHENTICATE x"), "AUTHENTICATE x");
    EXPECT_EQ(shown("MAIL FROM:<joe@example.org>"), "MAIL FROM:<joe@example.org>");
    // Responses on their own line.
    EXPECT_EQ(shown("am9lQGV4YW1wbGUub3Jn", true), "********");
    // The caller's flag outweighs what the line looks like: an answer that happens to read like a
    // command is still hidden whole.
    EXPECT_EQ(shown("AUTH PLAIN", true), "********");
    // An empty answer stays empty, so the mask appears only where something was sent.
    EXPECT_EQ(shown("", true), "");
    EXPECT_EQ(shown(""), "");
}

TEST(sasl, wipe) {
    std::array<char, 32> b;
    b.fill('s');
    saslwipe(b);
    EXPECT_TRUE(zeros(b));
    // An empty span has a null data pointer and must be accepted too.
    saslwipe(std::span<char>());
}

}  // namespace
