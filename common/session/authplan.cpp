// SPDX-License-Identifier: MIT
#include "authplan.h"

#include "hosttext.h"

namespace {

constexpr std::uint16_t smtpsport = 465;       // SMTP with TLS from the first byte
constexpr std::uint16_t submissionport = 587;  // submission with STARTTLS

}  // namespace

popplan popauthplan(const mailopt& o, tlsmode tls) {
    popplan p;
    p.how = o.pop3auth;
    if (o.has(optkey::pop3passcmd)) p.from = secretfrom::command;
    if (o.pop3auth != poplogin::user && tls == tlsmode::off) p.bad = authbad::notls;
    else if (o.pop3auth == poplogin::xoauth2 && p.from != secretfrom::command) p.bad = authbad::nocmd;
    else if (o.pop3auth == poplogin::oauthbearer && p.from != secretfrom::command)
        p.bad = authbad::nocmdoauth;
    return p;
}

smtpplan smtpauthplan(const mailopt& o, std::string_view pophost, std::string_view smtphost,
                      std::uint16_t port, tlsmode tls) {
    smtpplan p;
    if (o.has(optkey::smtpauth)) p.how = o.smtpauth;
    else if (tls != tlsmode::off && (port == smtpsport || port == submissionport)) p.how = smtplogin::on;
    if (p.how == smtplogin::off) return p;
    if (tls == tlsmode::off) {
        p.bad = authbad::notls;
        return p;
    }
    if (o.has(optkey::smtppasscmd)) {
        p.from = secretfrom::command;
        return p;
    }
    if (p.how == smtplogin::xoauth2) p.bad = authbad::nocmd;
    else if (p.how == smtplogin::oauthbearer) p.bad = authbad::nocmdoauth;
    else if (!saslsamehost(pophost, smtphost)) p.bad = authbad::otherhost;
    else p.from = secretfrom::popcfg;
    return p;
}

std::string_view popuser(const mailopt& o, std::string_view acctuser) {
    return o.has(optkey::pop3user) ? std::string_view(o.pop3user) : acctuser;
}

std::string_view smtpuser(const mailopt& o, std::string_view acctuser) {
    return o.has(optkey::smtpuser) ? std::string_view(o.smtpuser) : popuser(o, acctuser);
}

std::uint16_t hostport(std::string_view text, std::uint16_t dflt, std::string_view& host) {
    std::uint16_t port = dflt;
    // Preset because splitport leaves both untouched on failure: "::1" keeps dflt and its whole
    // text.
    host = text;
    (void)splitport(text, host, port);
    return port;
}

saslmech popmech(poplogin how) {
    switch (how) {
    case poplogin::user: break;
    case poplogin::plain: return saslmech::plain;
    case poplogin::xoauth2: return saslmech::xoauth2;
    case poplogin::oauthbearer: return saslmech::oauthbearer;
    }
    return saslmech::none;
}

saslmech smtptoken(smtplogin how) {
    switch (how) {
    case smtplogin::off:
    case smtplogin::on: break;
    case smtplogin::xoauth2: return saslmech::xoauth2;
    case smtplogin::oauthbearer: return saslmech::oauthbearer;
    }
    return saslmech::none;
}

saslmech smtpmech(smtplogin how, const saslmechs& offered) {
    if (how == smtplogin::on) return smtpchoose(offered);
    const saslmech m = smtptoken(how);
    return sasloffered(offered, m) ? m : saslmech::none;
}
