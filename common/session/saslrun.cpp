// SPDX-License-Identifier: MIT
#include "saslrun.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

// The server's error challenge as OAUTHBEARER gives it, decoded into detail (NUL-terminated, cut
// to fit; a NUL in it ends it); text that is not base64 stands as it came. A line end in the JSON
// is white space to it, and would start a line of its own in a window: it becomes a blank.
void errordetail(std::string_view line, std::span<char> detail) {
    if (detail.empty()) return;
    char raw[linebufsize];
    std::size_t n = 0;
    std::string_view shown;
    if (saslchallenge(line, raw, n) == saslchal::text) shown = std::string_view(raw, n);
    else shown = line;
    shown = shown.substr(0, std::min(shown.find('\0'), detail.size() - 1));
    std::memcpy(detail.data(), shown.data(), shown.size());
    detail[shown.size()] = '\0';
    std::replace_if(
        detail.begin(), detail.begin() + static_cast<std::ptrdiff_t>(shown.size()),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

// The reply after the last response. A challenge there is the server's error: XOAUTH2 answers
// it with an empty line, OAUTHBEARER with ^A (RFC 7628, section 3.2.3) and keeps its text in
// detail; the reply after it is judged.
saslend judged(netsess& s, const saslwords& w, saslmech m, char* line, std::span<char> detail) {
    saslend end = saslend::refused;
    if (!replied(s, w, line, end)) return end;
    if (saslmore(w, line)) {
        if (m == saslmech::oauthbearer) {
            errordetail(line, detail);
            sendtext(s, oauthabort);
        } else {
            sendsecret(s, "");
        }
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
    return judged(s, w, saslmech::login, line, {});
}

// The response of a mechanism that sends one: PLAIN, XOAUTH2, OAUTHBEARER (with the host as
// connected and its port).
bool made(const netsess& s, saslmech m, std::string_view user, std::string_view secret, response& r) {
    switch (m) {
    case saslmech::plain: return saslplain(user, secret, r.text, r.len);
    case saslmech::xoauth2: return saslxoauth2(user, secret, r.text, r.len);
    case saslmech::oauthbearer: return sasloauthbearer(user, s.conn.host, netport(s), secret, r.text, r.len);
    case saslmech::none:
    case saslmech::login: break;
    }
    return false;
}

}  // namespace

bool saslmore(const saslwords& w, std::string_view line) {
    if (!line.starts_with(w.more)) return false;
    return line.size() == w.more.size() || line[w.more.size()] == ' ';
}

saslend saslrun(netsess& s, const saslwords& w, saslmech m, std::string_view user, std::string_view secret,
                char* line, std::span<char> detail) {
    if (!detail.empty()) detail[0] = '\0';
    if (m == saslmech::login) return loginexchange(s, w, user, secret, line);
    response r;
    if (!made(s, m, user, secret, r)) {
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
    return judged(s, w, m, line, detail);
}
