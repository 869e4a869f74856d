// SPDX-License-Identifier: MIT
// The delaying proxy in front of the scripted server: the delay is there each way, bytes pass
// whole and in order, round trips are counted as the header defines them, and a hold stops a
// direction exactly at its point until it is released or dropped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "delayproxy.h"
#include "scriptsrv.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr int delayms = 40;
constexpr int waitms = 10000;  // for anything that should come at once

long msince(clk::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count());
}

// A loopback client: bytes out, bytes in up to a point, every wait bounded.
struct client {
    int fd = -1;
    std::string got;  // received and not yet taken
    explicit client(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~client() {
        if (fd >= 0) close(fd);
    }
    bool send(std::string_view b) {
        return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // Reads for at most ms; false at the end of input or on the time limit.
    bool more(int ms) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, ms) <= 0) return false;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Everything up to and including the first `until`; "" when it does not come.
    std::string upto(std::string_view until, int ms = waitms) {
        auto end = clk::now() + std::chrono::milliseconds(ms);
        size_t at;
        while ((at = got.find(until)) == std::string::npos)
            if (!more(static_cast<int>(std::max(0L, -msince(end))))) return "";
        std::string out = got.substr(0, at + until.size());
        got.erase(0, at + until.size());
        return out;
    }
    // Waits for the end of input, keeping what comes before it.
    bool eof(int ms = waitms) {
        auto end = clk::now() + std::chrono::milliseconds(ms);
        for (;;) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, static_cast<int>(std::max(0L, -msince(end)))) <= 0) return false;
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return true;
            got.append(buf, static_cast<size_t>(n));
        }
    }
};

// A server answering each line: "BIG" with a large reply, "QUIT" by closing, others by an echo.
std::string bigreply() {
    std::string b = "+OK big\r\n";
    for (int i = 0; b.size() < 4u * 1024 * 1024; ++i)
        b += "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), 'x') + "\r\n";
    return b + ".\r\n";
}

void echoscript(srvconn& c) {
    c.send("+OK hello\r\n");
    while (auto l = c.line()) {
        if (*l == "QUIT") {
            c.send("+OK bye\r\n");
            c.close();
            return;
        }
        c.send(*l == "BIG" ? bigreply() : "+OK " + *l + "\r\n");
    }
}

TEST(delayproxy, delaysbothwaysandkeepsorder) {
    scriptsrv srv(echoscript);
    delayproxy px(srv.port(), delayms);
    ASSERT_GT(px.port(), 0);

    auto t0 = clk::now();
    client c(px.port());
    ASSERT_GE(c.fd, 0);
    EXPECT_EQ(c.upto("\r\n"), "+OK hello\r\n");
    // The greeting waited one delay, a reply two; no upper bound, as machines stall.
    EXPECT_GE(msince(t0), delayms - 5);
    auto t1 = clk::now();
    ASSERT_TRUE(c.send("one\r\n"));
    EXPECT_EQ(c.upto("\r\n"), "+OK one\r\n");
    EXPECT_GE(msince(t1), 2 * delayms - 5);

    // Four megabytes in many reads arrive whole and in order, as the lines sent ahead of them do.
    ASSERT_TRUE(c.send("BIG\r\nA\r\nB\r\n"));
    std::string big = c.upto("\r\n.\r\n");
    EXPECT_TRUE(big == bigreply()) << big.size() << " bytes of " << bigreply().size();
    EXPECT_EQ(c.upto("\r\n"), "+OK A\r\n");
    EXPECT_EQ(c.upto("\r\n"), "+OK B\r\n");

    // The server's close comes through after its last reply.
    ASSERT_TRUE(c.send("QUIT\r\n"));
    EXPECT_EQ(c.upto("\r\n"), "+OK bye\r\n");
    EXPECT_TRUE(c.eof());
    EXPECT_EQ(c.got, "");
    close(c.fd);
    c.fd = -1;
    ASSERT_TRUE(px.done(waitms));
    ASSERT_TRUE(srv.done());

    auto cs = px.conns();
    ASSERT_EQ(cs.size(), 1u);
    const std::string up = "one\r\nBIG\r\nA\r\nB\r\nQUIT\r\n";
    EXPECT_EQ(cs[0].up, up);
    EXPECT_EQ(srv.received(), up);
    EXPECT_EQ(cs[0].upin, up.size());
    EXPECT_EQ(cs[0].upout, up.size());
    const std::string down = "+OK hello\r\n+OK one\r\n" + bigreply() + "+OK A\r\n+OK B\r\n+OK bye\r\n";
    EXPECT_TRUE(cs[0].down == down);
    EXPECT_EQ(cs[0].downin, down.size());
    EXPECT_EQ(cs[0].downout, down.size());
    EXPECT_FALSE(cs[0].open);
}

TEST(delayproxy, countsturns) {
    // USER, PASS, then STAT and LIST each in a write of its own, answered only when both are in.
    scriptsrv srv([](srvconn& c) {
        c.send("+OK\r\n");
        while (auto l = c.line()) {
            if (*l == "STAT") {
                if (!c.line()) return;
                c.send("+OK 1 10\r\n+OK 1 messages\r\n1 10\r\n.\r\n");
            } else {
                c.send("+OK\r\n");
            }
            if (*l == "QUIT") return;
        }
    });
    delayproxy px(srv.port(), delayms);
    {
        client c(px.port());
        ASSERT_EQ(c.upto("\r\n"), "+OK\r\n");
        for (const char* cmd : {"USER a\r\n", "PASS b\r\n"}) {
            ASSERT_TRUE(c.send(cmd));
            ASSERT_EQ(c.upto("\r\n"), "+OK\r\n");
        }
        ASSERT_TRUE(c.send("STAT\r\n"));
        ASSERT_TRUE(c.send("LIST\r\n"));  // sent without waiting: no turn of its own
        ASSERT_NE(c.upto("\r\n.\r\n"), "");
        ASSERT_TRUE(c.send("QUIT\r\n"));
        EXPECT_TRUE(c.eof());
    }
    {
        client c(px.port());
        ASSERT_EQ(c.upto("\r\n"), "+OK\r\n");
        ASSERT_TRUE(c.send("QUIT\r\n"));
        EXPECT_TRUE(c.eof());
    }
    ASSERT_TRUE(px.done(waitms));
    auto cs = px.conns();
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].turns, 4);  // USER, PASS, STAT (with LIST), QUIT
    EXPECT_EQ(cs[1].turns, 1);
    EXPECT_EQ(px.turns(), 5);
}

TEST(delayproxy, holdtowardtheserverthendrop) {
    scriptsrv srv([](srvconn& c) {
        c.send("+OK\r\n");
        while (auto l = c.line()) c.send("+OK\r\n");
    });
    delayproxy px(srv.port(), delayms);
    // The 2nd DELE and three bytes after it reach the server, then nothing.
    px.hold({way::up, "DELE", 2, way::up, 3});
    client c(px.port());
    ASSERT_EQ(c.upto("\r\n"), "+OK\r\n");
    // The second DELE is split over two reads of the proxy's.
    ASSERT_TRUE(c.send("DELE 1\r\nDE"));
    ASSERT_EQ(c.upto("\r\n"), "+OK\r\n");
    ASSERT_TRUE(c.send("LE 2\r\nDELE 3\r\n"));
    ASSERT_TRUE(px.waithold(waitms));
    auto cs = px.conns();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].upout, std::string("DELE 1\r\nDELE 2\r").size());
    EXPECT_EQ(cs[0].up, "DELE 1\r\nDELE 2\r\nDELE 3\r\n");  // all of it was read
    EXPECT_TRUE(cs[0].open);

    px.drop();
    EXPECT_TRUE(c.eof());
    EXPECT_EQ(c.got, "");
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), "DELE 1\r\nDELE 2\r");
    EXPECT_FALSE(px.conns()[0].open);
}

TEST(delayproxy, holdareplyhalfwaythenrelease) {
    const std::string body = std::string(100000, 'm') + "\r\n.\r\n";
    scriptsrv srv([&body](srvconn& c) {
        c.send("+OK\r\n");
        while (auto l = c.line()) {
            c.send(*l == "RETR 1" ? body : "+OK\r\n");
            if (*l == "QUIT") return;
        }
    });
    delayproxy px(srv.port(), delayms);
    const size_t half = body.size() / 2;
    px.hold({way::up, "RETR", 1, way::down, half});
    client c(px.port());
    ASSERT_EQ(c.upto("\r\n"), "+OK\r\n");
    ASSERT_TRUE(c.send("RETR 1\r\n"));
    ASSERT_TRUE(px.waithold(waitms));
    EXPECT_EQ(px.conns()[0].downout, 5 + half);  // the greeting, then half of the reply
    EXPECT_EQ(px.conns()[0].downin, 5 + body.size());

    // The client has exactly that half, and no more comes while the hold stands.
    while (c.got.size() < half && c.more(waitms)) {}
    EXPECT_EQ(c.got.size(), half);
    EXPECT_FALSE(c.more(2 * delayms));

    px.release();
    EXPECT_EQ(c.upto("\r\n.\r\n"), body);
    ASSERT_TRUE(c.send("QUIT\r\n"));
    EXPECT_EQ(c.upto("\r\n"), "+OK\r\n");
    EXPECT_TRUE(c.eof());
    EXPECT_EQ(px.conns()[0].turns, 2);
}

TEST(delayproxy, holdbybytesalone) {
    scriptsrv srv(echoscript);
    delayproxy px(srv.port(), delayms);
    // Without a pattern: seven bytes of the next connection's first reply, then nothing.
    px.hold({way::down, "", 0, way::down, 7});
    client c(px.port());
    ASSERT_TRUE(px.waithold(waitms));
    EXPECT_EQ(c.upto("+OK hel", waitms), "+OK hel");
    ASSERT_TRUE(c.send("one\r\n"));
    EXPECT_FALSE(c.more(2 * delayms));
    EXPECT_EQ(c.got, "");
    px.release();
    EXPECT_EQ(c.upto("+OK one\r\n"), "lo\r\n+OK one\r\n");

    // A hold armed now takes the next connection, not this one.
    px.hold({way::down, "", 0, way::down, 0});
    ASSERT_TRUE(c.send("two\r\n"));
    EXPECT_EQ(c.upto("\r\n"), "+OK two\r\n");
    client c2(px.port());
    ASSERT_TRUE(px.waithold(waitms));
    EXPECT_FALSE(c2.more(2 * delayms));
    px.drop();
    EXPECT_TRUE(c2.eof());
    EXPECT_EQ(c2.got, "");
}

}  // namespace
