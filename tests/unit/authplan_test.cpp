// SPDX-License-Identifier: MIT
// How a run logs in, decided before any connection: SMTP.AUTH's default by port and TLS, where
// each secret comes from, the host rule for lending POP.CFG's password, and the settings that are
// refused (an AUTH key without TLS, xoauth2 without its command, another domain's server).
#include <gtest/gtest.h>

#include <string>

#include "authplan.h"

namespace {

// One row is one call of smtpauthplan: keys and auth build the options, pophost to tls are passed
// as they stand, and how, from and bad are the three results expected back.
struct smtprow {
    const char* what;
    const char* keys;  // "a": SMTP.AUTH given as auth, "c": SMTP.PASSCMD given
    // Used only when keys holds an "a"; in the other rows it is filler, which is why "587 with
    // STARTTLS" can say off here and still expect on.
    smtplogin auth;
    const char* pophost;
    const char* smtphost;
    std::uint16_t port;
    tlsmode tls;
    smtplogin how;
    secretfrom from;
    authbad bad;
};

// An option is a value plus a flag in given, and the plan depends on both: "587 with STARTTLS" and
// "turned off on 587" both carry off and differ only in the flag, yet the first logs in and the
// second does not.
mailopt optswith(const char* keys, smtplogin auth) {
    mailopt o;
    for (const char* k = keys; *k; ++k) {
        // A letter other than these two is skipped without an error, so a mistyped key leaves its
        // option ungiven.
        if (*k == 'a') {
            o.smtpauth = auth;
            o.given[static_cast<std::size_t>(optkey::smtpauth)] = true;
        } else if (*k == 'c') {
            // The flag alone is set and no command text is stored, so the rows expecting
            // sf::command rest on the flag.
            o.given[static_cast<std::size_t>(optkey::smtppasscmd)] = true;
        }
    }
    return o;
}

}  // namespace

TEST(authplan, smtp) {
    using sl = smtplogin;
    using sf = secretfrom;
    using ab = authbad;
    const tlsmode off = tlsmode::off, on = tlsmode::on, stls = tlsmode::starttls;
    // A refused plan still reports the login it would have used, with from at none, even where a
    // command is given ("asked for without TLS"). The host rule ignores ports and needs more than
    // a shared top-level domain: pop.example.com and smtp.example.com pass, a.com and b.com do
    // not. It matters only when POP.CFG's password would be lent, so the same foreign server
    // passes once a command is given.
    const smtprow rows[] = {
        {"port 25 in the clear: no login, no password", "", sl::off, "pop.example.com", "smtp.example.com",
         25, off, sl::off, sf::none, ab::none},
        {"587 with STARTTLS: on by default", "", sl::off, "pop.example.com", "smtp.example.com", 587, stls,
         sl::on, sf::popcfg, ab::none},
        {"465 with TLS: on by default", "", sl::off, "pop.example.com", "smtp.example.com", 465, on, sl::on,
         sf::popcfg, ab::none},
        {"587 with TLS turned off: off", "", sl::off, "pop.example.com", "smtp.example.com", 587, off,
         sl::off, sf::none, ab::none},
        {"another port with TLS: off unless asked", "", sl::off, "pop.example.com", "smtp.example.com", 2525,
         on, sl::off, sf::none, ab::none},
        {"asked for on another port", "a", sl::on, "pop.example.com", "smtp.example.com", 2525, on, sl::on,
         sf::popcfg, ab::none},
        {"turned off on 587", "a", sl::off, "pop.example.com", "smtp.example.com", 587, stls, sl::off,
         sf::none, ab::none},
        {"asked for without TLS", "ac", sl::on, "pop.example.com", "smtp.example.com", 25, off, sl::on,
         sf::none, ab::notls},
        {"the same host", "a", sl::on, "mail.example.com:995", "mail.example.com:465", 465, on, sl::on,
         sf::popcfg, ab::none},
        {"the same address", "a", sl::on, "127.0.0.1", "127.0.0.1", 2525, on, sl::on, sf::popcfg, ab::none},
        {"another domain", "", sl::off, "pop.example.com", "smtp.example.net", 587, stls, sl::on, sf::none,
         ab::otherhost},
        {"only the top-level domain shared", "", sl::off, "a.com", "b.com", 465, on, sl::on, sf::none,
         ab::otherhost},
        {"another domain, with SMTP.PASSCMD", "c", sl::off, "pop.example.com", "smtp.example.net", 587, stls,
         sl::on, sf::command, ab::none},
        {"SMTP.PASSCMD wins over POP.CFG's password", "c", sl::off, "pop.example.com", "smtp.example.com",
         465, on, sl::on, sf::command, ab::none},
        {"xoauth2 without SMTP.PASSCMD", "a", sl::xoauth2, "pop.example.com", "smtp.example.com", 465, on,
         sl::xoauth2, sf::none, ab::nocmd},
        {"xoauth2 with it", "ac", sl::xoauth2, "pop.example.com", "smtp.example.net", 465, on, sl::xoauth2,
         sf::command, ab::none},
        {"oauthbearer without SMTP.PASSCMD", "a", sl::oauthbearer, "pop.example.com", "smtp.example.com", 465,
         on, sl::oauthbearer, sf::none, ab::nocmdoauth},
        {"oauthbearer with it", "ac", sl::oauthbearer, "pop.example.com", "smtp.example.net", 587, stls,
         sl::oauthbearer, sf::command, ab::none},
    };
    for (const smtprow& r : rows) {
        // Names the row in any failure below; the checks are EXPECT, so one bad row does not hide
        // the rest.
        SCOPED_TRACE(r.what);
        smtpplan p = smtpauthplan(optswith(r.keys, r.auth), r.pophost, r.smtphost, r.port, r.tls);
        EXPECT_EQ(p.how, r.how);
        EXPECT_EQ(p.from, r.from);
        EXPECT_EQ(p.bad, r.bad);
    }
}

TEST(authplan, pop3) {
    // There is no column for the login, because the plan must hand back auth unchanged, refused or
    // not.
    struct row {
        const char* what;
        poplogin auth;
        bool passcmd;
        tlsmode tls;
        secretfrom from;
        authbad bad;
    };
    // Unlike the SMTP plan, from follows passcmd alone and keeps its value when the plan is
    // refused: "xoauth2 without TLS" still says command.
    const row rows[] = {
        {"USER and PASS in the clear, as always", poplogin::user, false, tlsmode::off, secretfrom::popcfg,
         authbad::none},
        {"POP3.PASSCMD whatever the mechanism", poplogin::user, true, tlsmode::off, secretfrom::command,
         authbad::none},
        {"AUTH PLAIN over TLS", poplogin::plain, false, tlsmode::on, secretfrom::popcfg, authbad::none},
        {"AUTH PLAIN without TLS", poplogin::plain, false, tlsmode::off, secretfrom::popcfg, authbad::notls},
        {"xoauth2 without TLS", poplogin::xoauth2, true, tlsmode::off, secretfrom::command, authbad::notls},
        {"xoauth2 without its command", poplogin::xoauth2, false, tlsmode::starttls, secretfrom::popcfg,
         authbad::nocmd},
        {"xoauth2 with it", poplogin::xoauth2, true, tlsmode::starttls, secretfrom::command, authbad::none},
        {"oauthbearer without TLS", poplogin::oauthbearer, true, tlsmode::off, secretfrom::command,
         authbad::notls},
        {"oauthbearer without its command", poplogin::oauthbearer, false, tlsmode::on, secretfrom::popcfg,
         authbad::nocmdoauth},
        {"oauthbearer with it", poplogin::oauthbearer, true, tlsmode::on, secretfrom::command, authbad::none},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mailopt o;
        o.pop3auth = r.auth;
        // Marked as given in every row, so the default mechanism is not exercised here.
        o.given[static_cast<std::size_t>(optkey::pop3auth)] = true;
        o.given[static_cast<std::size_t>(optkey::pop3passcmd)] = r.passcmd;
        popplan p = popauthplan(o, r.tls);
        EXPECT_EQ(p.how, r.auth);
        EXPECT_EQ(p.from, r.from);
        EXPECT_EQ(p.bad, r.bad);
    }
}

// The steps build on one mailopt, so their order matters: no name given, then the POP3 name, then
// the SMTP name as well.
TEST(authplan, loginnamesandports) {
    mailopt o;
    EXPECT_EQ(popuser(o, "joe"), "joe");
    EXPECT_EQ(smtpuser(o, "joe"), "joe");
    std::snprintf(o.pop3user, sizeof o.pop3user, "joe@example.com");
    o.given[static_cast<std::size_t>(optkey::pop3user)] = true;
    EXPECT_EQ(popuser(o, "joe"), "joe@example.com");
    // With no SMTP name of its own, SMTP takes the POP3 name before it falls back to the account.
    EXPECT_EQ(smtpuser(o, "joe"), "joe@example.com");
    std::snprintf(o.smtpuser, sizeof o.smtpuser, "sender@example.com");
    o.given[static_cast<std::size_t>(optkey::smtpuser)] = true;
    EXPECT_EQ(smtpuser(o, "joe"), "sender@example.com");
    // The SMTP name must not leak back into the POP3 login.
    EXPECT_EQ(popuser(o, "joe"), "joe@example.com");

    std::string_view host;
    // The second argument is the port returned when the text names none.
    EXPECT_EQ(hostport("smtp.example.com", 25, host), 25);
    EXPECT_EQ(host, "smtp.example.com");
    EXPECT_EQ(hostport("smtp.example.com:587", 25, host), 587);
    EXPECT_EQ(host, "smtp.example.com");
    EXPECT_EQ(hostport("[::1]:465", 25, host), 465);
    // Several colons without brackets make a bare IPv6 address, so the final 1 is not read as a
    // port and the whole text stays the host.
    EXPECT_EQ(hostport("::1", 25, host), 25);
    EXPECT_EQ(host, "::1");
}
