// SPDX-License-Identifier: MIT
// The private real servers of the test suite: each starts on its own loopback port, does the one
// thing the other tests rely on, and stops without leaving its processes behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

#include "realsrv.h"
#include "testca.h"

namespace {

// A minimal line client on loopback: what the server says after each line we send, in the clear or
// over TLS (OpenSSL, verifying the server against the CA it is given).
struct dialer {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    explicit dialer(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~dialer() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
    }
    // The TLS handshake on the connection as it stands, the server verified as "localhost" by the
    // certificates in trust; "" when it is done, else why not.
    std::string tls(const std::string& trust) {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx || SSL_CTX_load_verify_locations(ctx, trust.c_str(), nullptr) != 1)
            return "cannot load " + trust;
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(ctx);
        if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_set1_host(ssl, "localhost") != 1 ||
            SSL_set_tlsext_host_name(ssl, "localhost") != 1)
            return "cannot set up TLS";
        if (SSL_connect(ssl) != 1) {
            long v = SSL_get_verify_result(ssl);
            std::string why = v != X509_V_OK ? X509_verify_cert_error_string(v) : "handshake failed";
            SSL_free(ssl);
            ssl = nullptr;
            ERR_clear_error();
            return why;
        }
        return "";
    }
    // The server's certificate as PEM text, as the test CA's files hold it.
    std::string peerpem() {
        X509* x = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
        BIO* b = BIO_new(BIO_s_mem());
        std::string out;
        char* data = nullptr;
        if (x && b && PEM_write_bio_X509(b, x) == 1) {
            long n = BIO_get_mem_data(b, &data);
            out.assign(data, static_cast<size_t>(n));
        }
        BIO_free(b);
        X509_free(x);
        return out;
    }
    ssize_t in(char* buf, size_t n) {
        if (!ssl) return read(fd, buf, n);
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : -1;
    }
    bool out(std::string_view bytes) {
        if (!ssl) return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // Reads until the text ends in `until` (or the connection ends or times out).
    std::string reply(std::string_view until = "\r\n") {
        std::string got;
        char buf[4096];
        while (got.size() < until.size() ||
               got.compare(got.size() - until.size(), until.size(), until) != 0) {
            ssize_t n = in(buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    std::string ask(std::string_view line, std::string_view until = "\r\n") {
        if (!out(std::string(line) + "\r\n")) return "";
        return reply(until);
    }
    // An SMTP reply of one or more lines: read until a line has a space after its code.
    std::string smtp(std::string_view line = {}) {
        if (!line.empty() && !out(std::string(line) + "\r\n")) return "";
        std::string got;
        for (;;) {
            std::string more = reply();
            got += more;
            size_t start = got.rfind('\n', got.size() - 2);
            start = start == std::string::npos ? 0 : start + 1;
            if (more.empty() || (got.size() - start > 3 && got[start + 3] == ' ')) return got;
        }
    }
};

std::string b64(std::string_view raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The AUTH PLAIN command with its initial response: no authorisation identity, user and password.
std::string authplain(std::string_view user, std::string_view pass) {
    return "AUTH PLAIN " + b64(std::string(1, '\0') + std::string(user) + '\0' + std::string(pass));
}

std::string readtext(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f) std::fclose(f);
    return out;
}

bool listening(int port) {
    dialer d(port);
    return d.fd >= 0;
}

TEST(realsrv, dovecotservesanddeletes) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    int port;
    {
        popserver pop;
        ASSERT_TRUE(pop.start("demo", "secret word")) << pop.error;
        port = pop.port;
        EXPECT_NE(port, 110);
        pop.add("Subject: one\n\n.leading dot\nbody\n");
        pop.add("Subject: two\n\nx\n");
        EXPECT_EQ(pop.remaining(), 2);

        dialer d(pop.port);
        ASSERT_GE(d.fd, 0);
        EXPECT_EQ(d.reply().substr(0, 3), "+OK");
        EXPECT_EQ(d.ask("USER demo").substr(0, 3), "+OK");
        EXPECT_EQ(d.ask("PASS wrong").substr(0, 4), "-ERR") << pop.log();
        d.ask("USER demo");
        EXPECT_EQ(d.ask("PASS secret word").substr(0, 3), "+OK") << pop.log();
        EXPECT_EQ(d.ask("STAT").substr(0, 6), "+OK 2 ");
        // Served with CR LF and dot-stuffing, in the order the messages were put in.
        std::string one = d.ask("RETR 1", "\r\n.\r\n");
        EXPECT_NE(one.find("Subject: one\r\n\r\n..leading dot\r\nbody\r\n.\r\n"), std::string::npos) << one;
        EXPECT_EQ(d.ask("DELE 1").substr(0, 3), "+OK");
        EXPECT_EQ(d.ask("QUIT").substr(0, 3), "+OK");
        EXPECT_EQ(pop.remaining(), 1);
        ASSERT_EQ(pop.left().size(), 1u);
        EXPECT_EQ(pop.left()[0], "Subject: two\n\nx\n");
    }
    EXPECT_FALSE(listening(port));
}

TEST(realsrv, dovecottlsandauth) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    popserver pop;
    popopts o;
    o.cert = ca.good.cert;
    o.key = ca.good.key;
    o.more = {{"joe@example.test", "mail pass"}};
    ASSERT_TRUE(pop.start("joe", "pop pass", o)) << pop.error;
    ASSERT_GT(pop.tlsport, 0);
    ASSERT_NE(pop.tlsport, pop.port);
    pop.add("Subject: one\n\nbody\n");

    {
        // TLS from the first byte, with the certificate configured; then USER and PASS.
        dialer d(pop.tlsport);
        ASSERT_GE(d.fd, 0);
        ASSERT_EQ(d.tls(ca.ca.cert), "") << pop.log();
        EXPECT_EQ(d.peerpem(), readtext(ca.good.cert));
        EXPECT_EQ(d.reply().substr(0, 3), "+OK");
        EXPECT_EQ(d.ask("USER joe").substr(0, 3), "+OK");
        EXPECT_EQ(d.ask("PASS pop pass").substr(0, 3), "+OK") << pop.log();
        EXPECT_EQ(d.ask("QUIT").substr(0, 3), "+OK");
    }
    {
        // The plain port offers STLS; after it, AUTH PLAIN with a whole address as the login.
        dialer d(pop.port);
        ASSERT_GE(d.fd, 0);
        EXPECT_EQ(d.reply().substr(0, 3), "+OK");
        std::string capa = d.ask("CAPA", "\r\n.\r\n");
        EXPECT_NE(capa.find("\r\nSTLS\r\n"), std::string::npos) << capa;
        EXPECT_NE(capa.find("\r\nSASL PLAIN LOGIN\r\n"), std::string::npos) << capa;
        EXPECT_EQ(d.ask("STLS").substr(0, 3), "+OK");
        ASSERT_EQ(d.tls(ca.ca.cert), "") << pop.log();
        EXPECT_EQ(d.peerpem(), readtext(ca.good.cert));
        EXPECT_EQ(d.ask(authplain("joe@example.test", "mail pass")).substr(0, 3), "+OK") << pop.log();
        EXPECT_EQ(d.ask("STAT").substr(0, 6), "+OK 1 ");
        EXPECT_EQ(d.ask("QUIT").substr(0, 3), "+OK");
    }
    {
        // Loopback counts as secured: a password is taken in the clear too, and the log tells.
        dialer d(pop.port);
        ASSERT_GE(d.fd, 0);
        EXPECT_EQ(d.reply().substr(0, 3), "+OK");
        EXPECT_EQ(d.ask(authplain("joe", "wrong")).substr(0, 4), "-ERR");
        EXPECT_EQ(d.ask(authplain("joe", "pop pass")).substr(0, 3), "+OK") << pop.log();
        EXPECT_EQ(d.ask("QUIT").substr(0, 3), "+OK");
    }
    std::vector<std::string> logins = pop.loginlines();
    ASSERT_EQ(logins.size(), 3u) << pop.log();
    EXPECT_NE(logins[0].find("user=<joe>, method=PLAIN,"), std::string::npos) << logins[0];
    EXPECT_NE(logins[0].find(", TLS,"), std::string::npos) << logins[0];
    EXPECT_NE(logins[1].find("user=<joe@example.test>, method=PLAIN,"), std::string::npos) << logins[1];
    EXPECT_NE(logins[1].find(", TLS,"), std::string::npos) << logins[1];
    EXPECT_EQ(logins[2].find("TLS"), std::string::npos) << logins[2];
    EXPECT_NE(logins[2].find("secured"), std::string::npos) << logins[2];
}

TEST(realsrv, postfixstoresmail) {
    QM_NEEDSERVER(smtpserver::available(), "postfix");
    int port;
    {
        smtpserver smtp;
        ASSERT_TRUE(smtp.start()) << smtp.error;
        port = smtp.port;
        EXPECT_NE(port, 25);

        dialer d(smtp.port);
        ASSERT_GE(d.fd, 0);
        EXPECT_EQ(d.reply().substr(0, 3), "220");
        EXPECT_EQ(d.ask("HELO client.example").substr(0, 3), "250");
        // Any domain is taken, however far from this machine.
        EXPECT_EQ(d.ask("MAIL FROM:<a@example.org>").substr(0, 3), "250");
        EXPECT_EQ(d.ask("RCPT TO:<someone@elsewhere.example>").substr(0, 3), "250") << smtp.log();
        EXPECT_EQ(d.ask("DATA").substr(0, 3), "354");
        EXPECT_EQ(d.ask("From: a@example.org\r\nSubject: t\r\n\r\n..dot\r\nline\r\n.").substr(0, 3), "250")
            << smtp.log();
        EXPECT_EQ(d.ask("QUIT").substr(0, 3), "221");

        ASSERT_TRUE(smtp.waitcount(1)) << smtp.log();
        auto got = smtp.messages();
        ASSERT_EQ(got.size(), 1u);
        // Stored with LF line ends and unstuffed; the headers the client sent stand unchanged.
        EXPECT_EQ(sentpart(got[0]), "From: a@example.org\nSubject: t\n\n.dot\nline\n") << got[0];
    }
    EXPECT_FALSE(listening(port));
}

TEST(realsrv, postfixrecipientrules) {
    QM_NEEDSERVER(smtpserver::available(), "postfix");
    smtpserver smtp;
    smtpopts o;
    o.rcptrules = {"/^nobody@/ 550 5.1.1 no such user", "/^later@/ 450 4.7.1 try again later"};
    ASSERT_TRUE(smtp.start(o)) << smtp.error;

    dialer d(smtp.port);
    ASSERT_GE(d.fd, 0);
    EXPECT_EQ(d.reply().substr(0, 3), "220");
    EXPECT_EQ(d.ask("HELO client.example").substr(0, 3), "250");
    EXPECT_EQ(d.ask("MAIL FROM:<a@example.org>").substr(0, 3), "250");
    struct tcase {
        const char* rcpt;
        const char* reply;
    } cases[] = {
        {"nobody@example.test", "550 5.1.1 "},  {"later@example.test", "450 4.7.1 "},
        {"Nobody@other.example", "550 5.1.1 "},  // table lookups fold the case
        {"nobody.else@example.test", "250 "},   {"someone@example.test", "250 "},
    };
    for (const auto& c : cases) {
        std::string r = d.ask("RCPT TO:<" + std::string(c.rcpt) + ">");
        EXPECT_EQ(r.substr(0, std::string_view(c.reply).size()), c.reply)
            << c.rcpt << ": " << r << smtp.log();
    }
    EXPECT_EQ(d.ask("DATA").substr(0, 3), "354");
    EXPECT_EQ(d.ask("Subject: t\r\n\r\nbody\r\n.").substr(0, 3), "250") << smtp.log();
    EXPECT_EQ(d.ask("QUIT").substr(0, 3), "221");
    // One copy for each of the two taken addresses, which share the one maildir.
    EXPECT_TRUE(smtp.waitcount(2)) << smtp.log();
}

// Whether an EHLO reply offers the keyword (a line "250-KEYWORD..." or "250 KEYWORD...").
bool offers(const std::string& ehlo, const std::string& keyword) {
    return ehlo.find("250-" + keyword) != std::string::npos ||
           ehlo.find("250 " + keyword) != std::string::npos;
}

TEST(realsrv, postfixtlsandsasl) {
    QM_NEEDSERVER(popserver::available() && smtpserver::available(), "dovecot and postfix");
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    popserver pop;
    popopts po;
    po.authsocket = true;
    ASSERT_TRUE(pop.start("joe@example.test", "smtp pass", po)) << pop.error;
    smtpserver smtp;
    smtpopts so;
    so.cert = ca.good.cert;
    so.key = ca.good.key;
    so.saslpath = pop.authsocket;
    ASSERT_TRUE(smtp.start(so)) << smtp.error;
    ASSERT_GT(smtp.subport, 0);
    ASSERT_GT(smtp.tlsport, 0);

    {
        // STARTTLS first: no AUTH and no mail before it.
        dialer d(smtp.subport);
        ASSERT_GE(d.fd, 0);
        EXPECT_EQ(d.smtp().substr(0, 4), "220 ");
        std::string ehlo = d.smtp("EHLO client.example");
        EXPECT_TRUE(offers(ehlo, "STARTTLS")) << ehlo;
        EXPECT_FALSE(offers(ehlo, "AUTH")) << ehlo;
        EXPECT_EQ(d.smtp("MAIL FROM:<a@example.org>").substr(0, 4), "530 ");
        EXPECT_EQ(d.smtp("STARTTLS").substr(0, 4), "220 ");
        ASSERT_EQ(d.tls(ca.ca.cert), "") << smtp.log();
        EXPECT_EQ(d.peerpem(), readtext(ca.good.cert));
        ehlo = d.smtp("EHLO client.example");
        EXPECT_TRUE(offers(ehlo, "AUTH PLAIN LOGIN") || offers(ehlo, "AUTH LOGIN PLAIN")) << ehlo;
        EXPECT_TRUE(offers(ehlo, "PIPELINING")) << ehlo;
        EXPECT_TRUE(offers(ehlo, "CHUNKING")) << ehlo;
        // Encrypted is not enough: mail needs a login, and Dovecot judges the password.
        EXPECT_EQ(d.smtp("MAIL FROM:<a@example.org>").substr(0, 4), "250 ");
        EXPECT_EQ(d.smtp("RCPT TO:<b@example.test>").substr(0, 1), "5") << smtp.log();
        EXPECT_EQ(d.smtp("RSET").substr(0, 4), "250 ");
        EXPECT_EQ(d.smtp(authplain("joe@example.test", "wrong")).substr(0, 4), "535 ") << smtp.log();
        EXPECT_EQ(d.smtp(authplain("joe@example.test", "smtp pass")).substr(0, 4), "235 ") << smtp.log();
        EXPECT_EQ(d.smtp("MAIL FROM:<a@example.org>").substr(0, 4), "250 ");
        EXPECT_EQ(d.smtp("RCPT TO:<b@example.test>").substr(0, 4), "250 ") << smtp.log();
        EXPECT_EQ(d.smtp("DATA").substr(0, 4), "354 ");
        EXPECT_EQ(d.smtp("Subject: over starttls\r\n\r\nbody\r\n.").substr(0, 4), "250 ") << smtp.log();
        EXPECT_EQ(d.smtp("QUIT").substr(0, 4), "221 ");
    }
    {
        // TLS from the first byte; the message goes in one BDAT chunk.
        dialer d(smtp.tlsport);
        ASSERT_GE(d.fd, 0);
        ASSERT_EQ(d.tls(ca.ca.cert), "") << smtp.log();
        EXPECT_EQ(d.peerpem(), readtext(ca.good.cert));
        EXPECT_EQ(d.smtp().substr(0, 4), "220 ");
        std::string ehlo = d.smtp("EHLO client.example");
        EXPECT_FALSE(offers(ehlo, "STARTTLS")) << ehlo;
        EXPECT_TRUE(offers(ehlo, "CHUNKING")) << ehlo;
        EXPECT_EQ(d.smtp(authplain("joe@example.test", "smtp pass")).substr(0, 4), "235 ") << smtp.log();
        EXPECT_EQ(d.smtp("MAIL FROM:<a@example.org>").substr(0, 4), "250 ");
        EXPECT_EQ(d.smtp("RCPT TO:<c@example.test>").substr(0, 4), "250 ") << smtp.log();
        const std::string msg = "Subject: over tls\r\n\r\nbody\r\n";
        EXPECT_EQ(d.smtp("BDAT " + std::to_string(msg.size()) + " LAST\r\n" + msg).substr(0, 4), "250 ")
            << smtp.log();
        EXPECT_EQ(d.smtp("QUIT").substr(0, 4), "221 ");
    }
    {
        // The plain port stays as it was: no TLS, no AUTH, mail from loopback taken.
        dialer d(smtp.port);
        ASSERT_GE(d.fd, 0);
        EXPECT_EQ(d.smtp().substr(0, 4), "220 ");
        std::string ehlo = d.smtp("EHLO client.example");
        EXPECT_FALSE(offers(ehlo, "STARTTLS")) << ehlo;
        EXPECT_FALSE(offers(ehlo, "AUTH")) << ehlo;
        EXPECT_EQ(d.smtp("MAIL FROM:<a@example.org>").substr(0, 4), "250 ");
        EXPECT_EQ(d.smtp("RCPT TO:<d@example.test>").substr(0, 4), "250 ");
        EXPECT_EQ(d.smtp("QUIT").substr(0, 4), "221 ");
    }
    ASSERT_TRUE(smtp.waitcount(2)) << smtp.log();
    std::string log = smtp.log();
    EXPECT_NE(log.find("sasl_method=PLAIN, sasl_username=joe@example.test"), std::string::npos) << log;
}

TEST(realsrv, sentpartdropsonlytraceheaders) {
    struct tcase {
        const char* stored;
        const char* sent;
    } cases[] = {
        {"Return-Path: <a@b>\nX-Original-To: x@y\nDelivered-To: x@y\nReceived: from h\n\tby "
         "q;\n\tdate\nSubject: s\n\nb\n",
         "Subject: s\n\nb\n"},
        {"Subject: s\nReceived: kept\n\nb\n", "Subject: s\nReceived: kept\n\nb\n"},
        {"Received: from h\n\nbody only\n", "\nbody only\n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sentpart(c.stored), c.sent) << c.stored;
}

}  // namespace
