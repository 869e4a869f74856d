// SPDX-License-Identifier: MIT
// The scripted SMTP server: one loop over the client's commands and message text, each command
// answered as the data says.
#include "smtpsrv.h"

#include <optional>
#include <utility>

#include "scriptsrv.h"

namespace {

constexpr int batchms = 50;          // a pause this long ends a pipelined group
constexpr int scriptlines = 100000;  // commands and message lines one connection takes at most

const saslreplies smtpsasl = {"334 ", "235 2.7.0 Accepted", "535 5.7.8 Username and Password not accepted",
                              "501 what"};

const std::map<std::string, std::string>& standard() {
    static const std::map<std::string, std::string> replies = {
        {"HELO", "250 test.local"},    {"MAIL", "250 2.1.0 Ok"},
        {"RCPT", "250 2.1.5 Ok"},      {"DATA", "354 End data with <CR><LF>.<CR><LF>"},
        {".", "250 2.0.0 Ok: queued"}, {"BDAT", "250 2.0.0 Ok: chunk taken"},
        {"RSET", "250 2.0.0 Ok"},      {"QUIT", "221 2.0.0 Bye"}};
    return replies;
}

void run(scriptside& c, const smtpscript& s) {
    std::map<std::string, int> seen;
    std::string held;  // replies not sent yet (batch)
    std::string text;  // the transaction's message as received
    // The next line the client sends; with batch, held replies go once it pauses.
    auto next = [&]() {
        if (!held.empty()) {
            if (auto l = c.line(batchms)) return l;
            c.send(held);
            held.clear();
        }
        return c.line(s.linems);
    };
    // The reply to the word, or nothing once the connection is closed in its place (an empty
    // reply is a reply: a bare line end).
    auto answer = [&](const std::string& w) -> std::optional<std::string> {
        if (s.before) s.before(w);
        if (s.replylatems) c.silence(s.replylatems);
        if (s.ahead && c.hasbytes()) ++*s.ahead;
        if (w == s.flood) {
            // After QUIT without end (until the client has gone): it must outlast the test's look
            // at the screen, however fast loopback is.
            std::size_t limit = w == "QUIT" ? std::size_t{1} << 40 : std::size_t{64} << 20;
            c.flood(s.floodchunk, limit, s.linems, w == "QUIT" ? "" : "QUIT");
            return std::string("5");
        }
        int n = ++seen[w];
        auto o = s.replies.find({w, n});
        std::string r = o != s.replies.end()  ? o->second
                        : w == "EHLO"         ? (c.secure() && !s.ehlotls.empty() ? s.ehlotls : s.ehlo)
                        : standard().count(w) ? standard().at(w)
                                              : s.unknown;
        if (r == "close") {
            if (!held.empty()) c.send(held);
            c.close();
            return std::nullopt;
        }
        if (s.batch) held += r + "\r\n";
        else c.send(r + "\r\n");
        return r;
    };
    // The message ends at end; accepted when the reply r says so.
    auto ended = [&](std::size_t end, const std::string& r) {
        if (s.accepted && !r.empty() && r[0] == '2') s.accepted({text, end});
        text.clear();
    };
    if (s.tls.implicit && !meettls(c, s.tls, s.greeting + "\r\n", s.linems)) return;
    if (s.before) s.before("");
    c.send(s.greeting + "\r\n");
    for (int i = 0; i < scriptlines; ++i) {
        auto l = next();
        if (!l) break;
        std::string w = cmdword(*l);
        if (w == "MAIL") text.clear();
        if (w == "STARTTLS" && s.tls.offered) {
            std::string yes = s.tls.upgrade.empty() ? "220 Ready" : s.tls.upgrade;
            c.send(yes + "\r\n" + s.tls.inject);
            if (yes.rfind("220", 0) == 0 && !meettls(c, s.tls, s.greeting + "\r\n", s.linems)) return;
            continue;
        }
        if (saslcmd(s.sasl, *l)) {
            if (!saslexchange(c, s.sasl, smtpsasl, *l, s.linems)) return;
            continue;
        }
        if (w == "BDAT") {
            // The chunk's bytes, which these tests send as whole lines.
            std::size_t want = std::stoul(l->substr(5)), got = 0;
            while (got < want && i++ < scriptlines) {
                auto d = next();
                if (!d) return;
                got += d->size() + 2;
                if (s.accepted) text += *d + "\r\n";
            }
        }
        const std::size_t end = c.taken();
        std::optional<std::string> r = answer(w);
        if (!r) return;
        if (w == "BDAT" && l->ends_with(" LAST")) ended(end, *r);
        if (w == s.flood && w != "QUIT") {
            auto q = c.line(s.linems);
            if (q) answer(cmdword(*q));
            c.waiteof(s.linems);
            break;
        }
        if (w == "QUIT") {
            if (!held.empty()) c.send(held);
            c.waiteof(s.linems);
            break;
        }
        if (w != "DATA" || r->empty() || (*r)[0] != '3') continue;
        bool dot = false;
        while (!dot && i++ < scriptlines) {
            auto d = next();
            if (!d) break;
            dot = *d == ".";
            if (!dot && s.accepted) text += (d->starts_with(".") ? d->substr(1) : *d) + "\r\n";
        }
        if (!dot || s.closeafterdot) break;
        if (s.dotlatems) c.silence(s.dotlatems);
        const std::size_t dotend = c.taken();
        std::optional<std::string> ok = answer(".");
        if (!ok) return;
        ended(dotend, *ok);
    }
    c.close();
}

}  // namespace

smtpscript smtpgreeting(std::string text) {
    smtpscript s;
    s.greeting = std::move(text);
    return s;
}

std::function<void(scriptside&)> smtpserve(smtpscript s) {
    return [s](scriptside& c) { run(c, s); };
}
