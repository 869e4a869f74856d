// The private real servers of the test suite: each starts on its own loopback port, does the one
// thing the other tests rely on, and stops without leaving its processes behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "realsrv.h"

namespace {

// A minimal line client on loopback: what the server says after each line we send.
struct dialer {
    int fd = -1;
    explicit dialer(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~dialer()
    {
        if (fd >= 0)
            close(fd);
    }
    // Reads until the text ends in `until` (or the connection ends or times out).
    std::string reply(std::string_view until = "\r\n")
    {
        std::string got;
        char buf[4096];
        while (got.size() < until.size() || got.compare(got.size() - until.size(), until.size(), until) != 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    std::string ask(std::string_view line, std::string_view until = "\r\n")
    {
        std::string l = std::string(line) + "\r\n";
        if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            return "";
        return reply(until);
    }
};

bool listening(int port)
{
    dialer d(port);
    return d.fd >= 0;
}

TEST(realsrv, dovecotservesanddeletes)
{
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

TEST(realsrv, postfixstoresmail)
{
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

TEST(realsrv, postfixrecipientrules)
{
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
        {"nobody@example.test", "550 5.1.1 "},
        {"later@example.test", "450 4.7.1 "},
        {"Nobody@other.example", "550 5.1.1 "},  // table lookups fold the case
        {"nobody.else@example.test", "250 "},
        {"someone@example.test", "250 "},
    };
    for (const auto& c : cases) {
        std::string r = d.ask("RCPT TO:<" + std::string(c.rcpt) + ">");
        EXPECT_EQ(r.substr(0, std::string_view(c.reply).size()), c.reply) << c.rcpt << ": " << r << smtp.log();
    }
    EXPECT_EQ(d.ask("DATA").substr(0, 3), "354");
    EXPECT_EQ(d.ask("Subject: t\r\n\r\nbody\r\n.").substr(0, 3), "250") << smtp.log();
    EXPECT_EQ(d.ask("QUIT").substr(0, 3), "221");
    // One copy for each of the two taken addresses, which share the one maildir.
    EXPECT_TRUE(smtp.waitcount(2)) << smtp.log();
}

TEST(realsrv, sentpartdropsonlytraceheaders)
{
    struct tcase {
        const char* stored;
        const char* sent;
    } cases[] = {
        {"Return-Path: <a@b>\nX-Original-To: x@y\nDelivered-To: x@y\nReceived: from h\n\tby q;\n\tdate\nSubject: s\n\nb\n",
         "Subject: s\n\nb\n"},
        {"Subject: s\nReceived: kept\n\nb\n", "Subject: s\nReceived: kept\n\nb\n"},
        {"Received: from h\n\nbody only\n", "\nbody only\n"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sentpart(c.stored), c.sent) << c.stored;
}

}  // namespace
