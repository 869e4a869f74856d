// SPDX-License-Identifier: MIT
// The SASL exchange of a login (RFC 4422) over the session, the same for POP3 (RFC 5034) and SMTP
// (RFC 4954): each protocol gives its own words for a challenge and for an accepted login. The
// responses are made here (sasl.h), in a buffer of the exchange's own that is wiped before it
// returns; the caller shows what the outcome means.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "netsession.h"
#include "sasl.h"

// A protocol's words for the exchange.
struct saslwords {
    std::string_view more;  // a challenge: these characters, then a blank or the line's end ("+", "334")
    std::string_view ok;  // the start of a reply that accepts the login, when it is no challenge ("+", "235")
    const char* okshown;  // the sample of an accepting reply, for the window of a refusal
    int wait;             // seconds for each reply
    replymore judge;      // how a reply goes on over more lines; null for replies of one line
    std::size_t linemax;  // the longest AUTH line with a response on it, CR LF included; 0: any
};

// How an exchange came out.
enum class saslend {
    accepted,  // the last reply accepted the login
    refused,   // a reply refused it, or was no challenge where one was wanted, or a response could not
               // be made of the name and the secret (line then ""); line holds the reply
    toolong,   // a reply went on past what a reply may be
    lost,      // the connection closed or a wait failed
};

// True when line (without its line end) is a challenge in the protocol's words.
[[nodiscard]] bool saslmore(const saslwords& w, std::string_view line);

// The login with mechanism m (not none: refused, nothing sent) as user with secret; line (linebufsize bytes) receives each reply.
// PLAIN, XOAUTH2 and OAUTHBEARER send "AUTH <mech> <response>" when it stays within w.linemax, else "AUTH
// <mech>" alone and the response after the server's challenge; LOGIN sends "AUTH LOGIN", the name
// after the first challenge and the secret after the second. A challenge after the response (a
// refused token brings the server's error as one) is answered, by XOAUTH2 with an empty line, by
// OAUTHBEARER with ^A ("AQ==", RFC 7628 3.2.3), and the reply after it judged; OAUTHBEARER's
// error, decoded, goes to detail (NUL-terminated, cut to fit; "" when there was none). Every line that carries a secret goes through sendsecret, or in pieces
// whose first is "AUTH <mech> ", so that the trace masks it.
[[nodiscard]] saslend saslrun(netsess& s, const saslwords& w, saslmech m, std::string_view user,
                              std::string_view secret, char* line, std::span<char> detail = {});
