// SPDX-License-Identifier: MIT
// The texts of a SASL login (RFC 4422) as POP3 (RFC 5034) and SMTP (RFC 4954) carry them: base64
// (RFC 4648, one line, no line breaks), the responses of PLAIN, LOGIN, XOAUTH2 and OAUTHBEARER
// (RFC 7628), the reading of a server's challenge, the POP3 rule for an initial response, the
// choice of the SMTP mechanism from an EHLO reply, the host rule for lending the mailbox password
// to the SMTP server, and what the protocol trace shows of a line that carries a secret.
//
// Everything works on buffers the caller gives; nothing allocates. A temporary that held a byte
// of a secret is wiped (explicit_bzero) before a function returns; the caller's own buffers are
// the caller's to wipe (saslwipe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Sizes.
constexpr std::size_t saslusermax = 255;          // bytes of a login name
constexpr std::size_t saslsecretmax = 16 * 1024;  // bytes of a password or a token
constexpr std::size_t saslmechmax = 20;           // characters of a mechanism name (RFC 4422)

// The length of the base64 text of n bytes, without a NUL.
constexpr std::size_t b64len(std::size_t n) { return (n + 2) / 3 * 4; }

// The most bytes the base64 text of length n can stand for.
constexpr std::size_t b64rawmax(std::size_t n) { return n / 4 * 3; }

// The longest host name OAUTHBEARER names (RFC 1035: 253 characters, and room for an address).
constexpr std::size_t saslhostmax = 255;

// The longest response: OAUTHBEARER's "n,a=" login "," ^A "host=" host ^A "port=" port ^A
// "auth=Bearer " token ^A ^A, with each byte of the login escaped to three at most (RFC 5801).
constexpr std::size_t saslrawmax =
    4 + 3 * saslusermax + 2 + 5 + saslhostmax + 1 + 5 + 5 + 1 + 12 + saslsecretmax + 2;
// A buffer that holds any response of this module as base64, and its NUL.
constexpr std::size_t saslrespmax = b64len(saslrawmax) + 1;

// Wipes a buffer that held a secret, in a way the compiler does not leave out.
void saslwipe(std::span<char> buf);

// Base64 of in into out, NUL-terminated; len receives the length without the NUL. False, and out
// wiped, when out is shorter than b64len(in.size()) + 1.
[[nodiscard]] bool b64encode(std::string_view in, std::span<char> out, std::size_t& len);

// Reads base64 text into out (not NUL-terminated); len receives the number of bytes. The text must
// be whole groups of four with "=" padding only at its end, only the 64 characters of the alphabet,
// no blank or line break, and zero bits under the padding (RFC 4648 3.5). False for anything else,
// or when out is too short; out is wiped then.
[[nodiscard]] bool b64decode(std::string_view text, std::span<char> out, std::size_t& len);

// The responses, as base64 text, NUL-terminated in out; len receives the length. False, and out
// wiped, when out is too short or a name or secret holds a byte the mechanism cannot carry.

// AUTH PLAIN: base64 of NUL user NUL pass (no authorisation identity). A NUL in either: false.
[[nodiscard]] bool saslplain(std::string_view user, std::string_view pass, std::span<char> out,
                             std::size_t& len);

// AUTH LOGIN: the first response (base64 of the user) and the second (of the password).
[[nodiscard]] bool sasllogin(std::string_view text, std::span<char> out, std::size_t& len);

// AUTH XOAUTH2: base64 of "user=" user ^A "auth=Bearer " token ^A ^A. A ^A in either: false.
[[nodiscard]] bool saslxoauth2(std::string_view user, std::string_view token, std::span<char> out,
                               std::size_t& len);

// AUTH OAUTHBEARER (RFC 7628, section 3.1): base64 of the GS2 header "n,a=" user "," (user with
// "," as "=2C" and "=" as "=3D", RFC 5801; "n,," for an empty user), then ^A "host=" host ^A
// "port=" port (both left out when host is empty), then ^A "auth=Bearer " token ^A ^A. A ^A in
// user or token, a host that is not printable ASCII, or a user or host longer than this module
// takes: false.
[[nodiscard]] bool sasloauthbearer(std::string_view user, std::string_view host, std::uint16_t port,
                                   std::string_view token, std::span<char> out, std::size_t& len);

// OAUTHBEARER's answer to the server's error challenge (RFC 7628, section 3.2.3): the single byte
// ^A, as base64.
constexpr char oauthabort[] = "AQ==";

// How a reply line reads as a challenge.
enum class saslchal {
    text,  // a challenge ("334 ..." or "+ ..."); its decoded text is in out
    none,  // not a challenge: a final reply of the server (or anything else)
    bad,   // a challenge whose text is not base64, or does not fit out
};

// Reads a reply line (without its line end) as a challenge: SMTP's "334" and POP3's "+", each
// followed by a blank and base64 text, or alone for an empty challenge. The decoded text goes to
// out (not NUL-terminated, wiped for bad), its length to len. LOGIN's challenges are
// "Username:" and "Password:"; after a refused XOAUTH2 token the server's JSON error.
[[nodiscard]] saslchal saslchallenge(std::string_view line, std::span<char> out, std::size_t& len);

// POP3: the longest command line in octets, CR LF included (RFC 2449, section 4).
constexpr std::size_t pop3linemax = 255;

// True when "AUTH <mech> <response>" with its CR LF stays within limit octets, so that the
// response may go on the AUTH line itself; otherwise "AUTH <mech>" goes alone, the server's "+ "
// is waited for, and the response follows as a line of its own.
[[nodiscard]] bool saslinline(std::string_view mech, std::size_t resplen, std::size_t limit = pop3linemax);

// The mechanisms an SMTP server offers in its EHLO reply.
struct saslmechs {
    bool plain = false;
    bool login = false;
    bool xoauth2 = false;
    bool oauthbearer = false;
    bool auth = false;  // an AUTH line was seen at all
};

// Adds the mechanisms named in words (names separated by blanks, in any case) to m, as an SMTP
// AUTH line or a POP3 SASL capability lists them; names this module has no use for are passed
// over, and auth is left as it is.
void saslnames(std::string_view words, saslmechs& m);

// Looks at one line of an EHLO reply ("250-AUTH PLAIN LOGIN", "250 AUTH=LOGIN", with or without
// the reply code, without its line end) and adds what an AUTH line offers; other lines add nothing.
// Keywords and names in any case.
void ehloauth(std::string_view line, saslmechs& m);

// ehloauth for every line of a whole reply, lines ended by CR LF or LF.
[[nodiscard]] saslmechs ehlomechs(std::string_view reply);

// A mechanism of this module.
enum class saslmech { none, plain, login, xoauth2, oauthbearer };

// Which mechanism SMTP.AUTH "on" uses: plain when PLAIN is offered, else login when LOGIN is,
// else none (no login this module can make).
[[nodiscard]] saslmech smtpchoose(const saslmechs& m);

// Whether m is among the mechanisms offered; none never is.
[[nodiscard]] bool sasloffered(const saslmechs& offered, saslmech m);

// The command of a mechanism as the window of a refusal names it: "AUTH PLAIN", "AUTH LOGIN",
// "AUTH XOAUTH2", "AUTH OAUTHBEARER"; "AUTH" for none.
[[nodiscard]] const char* saslsent(saslmech m);

// The word of a mechanism on the AUTH line: "PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER"; "" for none.
[[nodiscard]] const char* saslmechname(saslmech m);

// Whether POP.CFG's password may go to the SMTP server: the two hosts are the same, or equal once
// their first label is dropped (pop.example.com and smtp.example.com), where what is left must
// still be a name of two labels or more (a.com and b.com share only "com"). A ":PORT" at the end,
// "[...]" around an address, one final dot and the case are ignored. An address (IPv4 or IPv6) or
// a single-label name matches only itself.
[[nodiscard]] bool saslsamehost(std::string_view pophost, std::string_view smtphost);

// What the trace shows for a line sent.
enum class saslshow {
    clear,  // the line as it stands
    head,   // its first keep bytes, then " ********"
    mask,   // "********" alone
};

struct saslmask {
    saslshow show = saslshow::clear;
    std::size_t keep = 0;  // for head
};

constexpr char saslhidden[] = "********";  // what stands in the trace for a secret

// How the trace must show a line being sent (or the first piece of one). "PASS x" shows as
// "PASS ********"; "AUTH <mech> <anything>", also when only the blank after the mechanism has
// come so far, as "AUTH <mech> ********"; "AUTH <mech>" alone stays clear, and "AUTH" followed by
// a second blank shows as "AUTH ********". The trace decides on a line's first piece, so a line
// sent piecewise must give at least "AUTH <mech> " in its first piece. With response true the
// line is a SASL response on its own (LOGIN's user and password, a response after "+ " or
// "334"): "********", unless it is empty (the empty line that answers a challenge after a refusal).
[[nodiscard]] saslmask saslmasked(std::string_view line, bool response);
