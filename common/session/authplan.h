// SPDX-License-Identifier: MIT
// How a run logs in, decided from MAILOPT.CFG and POP.CFG's hosts before any connection: the
// mechanism, the login name, and where the secret comes from. POP.CFG's password goes to the
// SMTP server only when the two hosts belong to one organisation (saslsamehost); an AUTH key
// never counts over a connection without TLS.
#pragma once

#include <cstdint>
#include <string_view>

#include "mailopt.h"
#include "sasl.h"

// Where a login's secret comes from.
enum class secretfrom : std::uint8_t {
    none,     // no login needs one (SMTP without AUTH)
    popcfg,   // POP.CFG's password, or the password window when askpass is set
    command,  // the protocol's PASSCMD
};

// What is wrong with the login settings; each is shown before any connection.
enum class authbad : std::uint8_t {
    none,        // the settings can be used
    notls,       // an AUTH key written in the file for a connection without TLS
    nocmd,       // xoauth2 without the protocol's PASSCMD
    nocmdoauth,  // oauthbearer without the protocol's PASSCMD
    otherhost,   // SMTP AUTH without SMTP.PASSCMD to a host of another domain than POP3's
};

struct popplan {
    poplogin how = poplogin::user;
    secretfrom from = secretfrom::popcfg;
    authbad bad = authbad::none;
};

struct smtpplan {
    smtplogin how = smtplogin::off;
    secretfrom from = secretfrom::none;
    authbad bad = authbad::none;
};

// The POP3 login over a connection to port with the TLS mode tls.
[[nodiscard]] popplan popauthplan(const mailopt& o, tlsmode tls);

// The SMTP login to smtphost (without its port) at port with the TLS mode tls; pophost is the
// POP3 host of POP.CFG's account (its ":PORT" is ignored). SMTP.AUTH's default: on for port 465
// or 587 with TLS in use, else off.
[[nodiscard]] smtpplan smtpauthplan(const mailopt& o, std::string_view pophost, std::string_view smtphost,
                                    std::uint16_t port, tlsmode tls);

// The login names: POP3.USER, else the account's user (popacct before its first "@"); SMTP.USER,
// else the POP3 one.
[[nodiscard]] std::string_view popuser(const mailopt& o, std::string_view acctuser);
[[nodiscard]] std::string_view smtpuser(const mailopt& o, std::string_view acctuser);

// The port a host text ("name", "name:PORT", "[::1]:PORT") connects to, dflt when it names none;
// host receives the text without its port.
[[nodiscard]] std::uint16_t hostport(std::string_view text, std::uint16_t dflt, std::string_view& host);

// The mechanism of a POP3 login by SASL: plain, xoauth2 or oauthbearer; none for USER and PASS.
[[nodiscard]] saslmech popmech(poplogin how);

// The mechanism of an SMTP login with a token: xoauth2 or oauthbearer; none for off and on.
[[nodiscard]] saslmech smtptoken(smtplogin how);

// The mechanism of an SMTP login with the mechanisms the EHLO reply offered: for "on" PLAIN or
// LOGIN (smtpchoose), for a token its own mechanism; none when the server does not offer it, or
// for off.
[[nodiscard]] saslmech smtpmech(smtplogin how, const saslmechs& offered);
