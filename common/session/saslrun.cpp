// SPDX-License-Identifier: MIT
#include "saslrun.h"

#include <cstdio>

namespace {

// A response as base64, wiped however the exchange ends.
struct response {
    char text[saslrespmax];
    std::size_t len = 0;
    ~response() { saslwipe(text); }
    [[nodiscard]] std::string_view view() const { return {text, len}; }
};

// One reply into line: ok, or the outcome that ends the exchange.
bool replied(netsess& s, const saslwords& w, char* line, saslend& end) {
    switch (waitreply(s, w.wait, line, w.judge)) {
    case netres::ok: return true;
    case netres::toolong: end = saslend::toolong; return false;
    case netres::closed:
    case netres::failed: break;
    }
    end = saslend::lost;
    return false;
}

// A reply that must be a challenge: false with the outcome when it is not.
bool challenged(netsess& s, const saslwords& w, char* line, saslend& end) {
    if (!replied(s, w, line, end)) return false;
    end = saslend::refused;
    return saslmore(w, line);
}

// The reply after the last response; a challenge is answered with an empty line once.
saslend judged(netsess& s, const saslwords& w, char* line) {
    saslend end = saslend::refused;
    if (!replied(s, w, line, end)) return end;
    if (saslmore(w, line)) {
        sendsecret(s, "");
        if (!replied(s, w, line, end)) return end;
    }
    const std::string_view l = line;
    return !saslmore(w, l) && l.starts_with(w.ok) ? saslend::accepted : saslend::refused;
}

saslend loginexchange(netsess& s, const saslwords& w, std::string_view user, std::string_view secret,
                      char* line) {
    sendtext(s, saslsent(saslmech::login));
    response r;
    for (std::string_view part : {user, secret}) {
        saslend end = saslend::refused;
        if (!challenged(s, w, line, end)) return end;
        if (!sasllogin(part, r.text, r.len)) return saslend::refused;
        sendsecret(s, r.view());
        saslwipe(r.text);
    }
    return judged(s, w, line);
}

}  // namespace

bool saslmore(const saslwords& w, std::string_view line) {
    if (!line.starts_with(w.more)) return false;
    return line.size() == w.more.size() || line[w.more.size()] == ' ';
}

saslend saslrun(netsess& s, const saslwords& w, saslmech m, std::string_view user, std::string_view secret,
                char* line) {
    if (m == saslmech::login) return loginexchange(s, w, user, secret, line);
    response r;
    const bool made = m == saslmech::plain     ? saslplain(user, secret, r.text, r.len)
                      : m == saslmech::xoauth2 ? saslxoauth2(user, secret, r.text, r.len)
                                               : false;
    if (!made) {
        line[0] = '\0';
        return saslend::refused;
    }
    const char* sent = saslsent(m);
    if (w.linemax == 0 || saslinline(saslmechname(m), r.len, w.linemax)) {
        char head[saslmechmax + 8];
        std::snprintf(head, sizeof head, "%s ", sent);
        sendpart(s, head);  // "AUTH <mech> " whole in the first piece: the trace masks the rest
        sendtext(s, r.view());
    } else {
        sendtext(s, sent);
        saslend end = saslend::refused;
        if (!challenged(s, w, line, end)) return end;
        sendsecret(s, r.view());
    }
    saslwipe(r.text);
    return judged(s, w, line);
}
