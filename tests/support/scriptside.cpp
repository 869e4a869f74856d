// SPDX-License-Identifier: MIT
// The TLS meeting the scripted POP3 and SMTP servers share.
#include "scriptside.h"

namespace {
constexpr int hellowaitms = 5000;  // the start of a ClientHello comes at once or never
}  // namespace

bool meettls(scriptside& c, const tlsplan& p, std::string_view greeting, int ms) {
    switch (p.how) {
    case hs::tls: return c.starttls(testcerts().*p.cert);
    case hs::plain:
        c.send(greeting);
        c.waiteof(ms);
        return false;
    case hs::drop: c.readsome(10, hellowaitms); return false;
    case hs::mute:
        c.readsome(10, hellowaitms);
        c.waiteof(ms);
        return false;
    }
    return false;
}
