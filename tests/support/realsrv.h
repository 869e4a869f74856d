// SPDX-License-Identifier: MIT
// Private real mail servers for tests: a Dovecot POP3 server and a Postfix SMTP sink, each with its
// own configuration in a temporary directory, on a free loopback port, stopped by the test.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Skips a test when a server's programs are missing (or we are not root, which both need); under CI
// they are installed, so there the same case fails instead of passing unseen.
#define QM_NEEDSERVER(have, what)                                        \
    do {                                                                 \
        if (!(have)) {                                                   \
            if (std::getenv("CI")) FAIL() << what << " cannot run here"; \
            GTEST_SKIP() << what << " cannot run here";                  \
        }                                                                \
    } while (0)

// A login and its password.
struct account {
    std::string user;  // a plain name ("joe") or a whole address ("joe@example.test")
    std::string pass;
};

// What a Dovecot server is started with beyond one plain POP3 account.
struct popopts {
    // TLS with this certificate and key (PEM files, testca.h): the plain port offers STLS, and
    // tlsport takes TLS from the first byte.
    std::string cert, key;
    // More logins; every login reaches the one mailbox.
    std::vector<account> more;
    // A SASL authentication socket for Postfix at authsocket (smtpopts::saslpath), open to
    // Postfix's own user only.
    bool authsocket = false;
};

// A Dovecot POP3 server with one mailbox, a Maildir owned by nobody:nogroup. AUTH PLAIN and AUTH
// LOGIN work beside USER and PASS. Dovecot counts a client on 127.0.0.1 as secured, so it takes a
// password without TLS too: whether a session was encrypted shows in its line of loginlines().
// A refused login costs no penalty delay for the next ones (Dovecot's anvil would delay them by
// 2 to 15 seconds), and a start takes a few tens of milliseconds: a test that wants a clean slate
// starts a fresh server.
struct popserver {
    static bool available();

    // Starts the server and waits for its "+OK" greeting; false with error set when it cannot.
    bool start(std::string_view user, std::string_view pass, const popopts& opts = {});
    // Puts a message into the mailbox as it stands (LF line ends); the server serves it with
    // CR LF and dot-stuffing.
    void add(std::string_view msg);
    int remaining();                  // messages still in the mailbox
    std::vector<std::string> left();  // their contents, in the order they were added
    std::string log();                // the server's log, for failure messages
    // Its lines of the logins that succeeded, in order, such as "pop3-login: Info: Login:
    // user=<joe>, method=PLAIN, rip=127.0.0.1, lip=127.0.0.1, mpid=7, TLS, session=<...>".
    std::vector<std::string> loginlines();
    void stop();  // SIGTERM to the master, waiting for it to end (about 1 s)
    ~popserver();

    int port = 0;
    int tlsport = 0;         // with a certificate: TLS from the first byte
    std::string authsocket;  // with opts.authsocket: its absolute path
    std::string dir;         // the server's private directory
    std::string maildir;     // the mailbox
    std::string error;
    int added = 0;
};

// What a Postfix server is started with beyond the plain sink.
struct smtpopts {
    // Lines of a regexp: table asked for every RCPT TO address before it is taken, e.g.
    // "/^nobody@/ 550 5.1.1 no such user" or "/^later@/ 450 4.7.1 try again later"; an address
    // that no line matches is taken as usual.
    std::vector<std::string> rcptrules;
    // TLS with this certificate and key (PEM files, testca.h): two more listeners, subport, where
    // STARTTLS must come first, and tlsport, which takes TLS from the first byte. The plain port
    // stays as it is, without TLS.
    std::string cert, key;
    // SASL through this Dovecot auth socket (popserver::authsocket), on the two TLS listeners only,
    // which then take mail only from a client that has logged in with AUTH PLAIN or AUTH LOGIN.
    std::string saslpath;
    // With saslpath: the only mechanisms offered (Postfix's smtpd_sasl_mechanism_filter, such as
    // "login"); empty: every one Dovecot has.
    std::string saslmechs;
    // EHLO keywords the server leaves out of its reply (smtpd_discard_ehlo_keywords), such as
    // "chunking"; empty: all of them offered.
    std::string discard;
};

// A Postfix SMTP server that takes mail for every address and stores all of it in one Maildir. It
// offers PIPELINING and CHUNKING (BDAT), as Postfix does by default.
struct smtpserver {
    static bool available();

    // Starts the server and waits for its "220" greeting; false with error set when it cannot.
    bool start(const smtpopts& opts = {});
    // Waits until n messages are stored; false after ms.
    bool waitcount(int n, int ms = 20000);
    int count();
    std::vector<std::string> messages();  // stored messages, in the order of delivery
    std::string log();                    // the mail log
    void stop();                          // `postfix stop`, waiting for the master to end
    ~smtpserver();

    int port = 0;     // plain SMTP; mail from loopback taken without a login
    int subport = 0;  // with a certificate: STARTTLS required before MAIL
    int tlsport = 0;  // with a certificate: TLS from the first byte
    std::string dir;
    std::string maildir;
    std::string error;
};

// A stored message without the trace headers Postfix puts in front of it (Return-Path,
// X-Original-To, Delivered-To, Received with its continuation lines): what the client sent, unstuffed.
std::string sentpart(std::string_view stored);
