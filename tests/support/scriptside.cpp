// SPDX-License-Identifier: MIT
// The TLS meeting the scripted POP3 and SMTP servers share.
#include "scriptside.h"

#include <chrono>
#include <thread>

namespace {
constexpr int hellowaitms = 5000;  // the start of a ClientHello comes at once or never
}  // namespace

bool meettls(scriptside& c, const tlsplan& p, std::string_view greeting, int ms) {
    switch (p.how) {
    case hs::tls: return c.starttls(testcerts().*p.cert);
    // The plan's cert is a pointer to member, which picks one certificate out of testcerts().
    case hs::plain:
        c.send(greeting);
        c.waiteof(ms);
        return false;
    // Reading first holds the end back until the client has begun its handshake or the wait has
    // run out.
    case hs::drop: c.readsome(10, hellowaitms); return false;
    case hs::mute:
        c.readsome(10, hellowaitms);
        c.waiteof(ms);
        return false;
    }
    return false;
}

bool saslcmd(const saslplan& p, const std::string& cmd) {
    const std::string auth = "AUTH " + p.mech;
    // The space keeps "AUTH PLAINX" from passing for mechanism PLAIN; case must match too.
    return !p.mech.empty() && (cmd == auth || cmd.rfind(auth + " ", 0) == 0);
}

bool saslexchange(scriptside& c, const saslplan& p, const saslreplies& w, const std::string& cmd, int ms) {
    const std::string auth = "AUTH " + p.mech;
    std::string resp;
    if (cmd == auth) {
        c.send(w.challenge + "\r\n");
        std::optional<std::string> r = c.line(ms);
        if (!r) return false;
        resp = *r;
    } else {
        // Needs a cmd that saslcmd() accepted, or substr could throw: "AUTH PLAIN abc" is cut at
        // 10 + 1, leaving "abc".
        resp = cmd.substr(auth.size() + 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(p.thinkms));
    if (resp == p.resp && !p.refuse) {
        c.send(w.ok + "\r\n");
        return true;
    }
    c.send(w.challenge + p.error + "\r\n");
    std::optional<std::string> answer = c.line(ms);
    if (!answer) return false;
    c.send((*answer == p.abort ? w.refused : w.broken) + "\r\n");
    // True after a refusal as well: the result says only that the client answered, not that it
    // logged in.
    return true;
}
