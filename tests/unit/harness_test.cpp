// SPDX-License-Identifier: MIT
// Checks of the test harness itself: the pseudo-terminal screen, its colours and modes, and the
// scripted server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "ptyterm.h"
#include "scriptsrv.h"
#include "tmptree.h"

namespace {

termopts shell(std::string cmd) {
    termopts o;
    o.prog = "/bin/sh";
    o.args = {"-c", std::move(cmd)};
    return o;
}

TEST(harness, textcoloursandexit) {
    // Red on blue (ANSI 41 is red, 34 blue), then bright yellow through bold on ANSI yellow.
    termrun t(
        shell("printf '\\033[2J\\033[3;5H\\033[31;44mAB\\033[0m \\033[1;33;42m═Y\\033[0m'; "
              "printf '\\033[25;1Hlast'; exit 7"));
    ASSERT_TRUE(t.waitat(2, 4, "AB ═Y")) << t.screen();
    EXPECT_EQ(t.waitexit(), 7);
    EXPECT_EQ(t.text(2, 7, 1), "═");
    EXPECT_EQ(t.attr(2, 4), 0x14);  // PC: blue background 1, red foreground 4
    EXPECT_EQ(t.attr(2, 6), 0x07);  // the default: white on black
    EXPECT_EQ(t.attr(2, 7), 0x2E);  // green background, bold yellow as 14
    EXPECT_TRUE(t.waitat(24, 0, "last"));
    EXPECT_EQ(t.row(24).size(), 80u);
    EXPECT_TRUE(t.termrestored());
}

TEST(harness, sizeenvcwdandkeys) {
    tmptree d;
    termopts o = shell(
        "stty size; printf '%s|%s|%s|' \"$TERM\" \"$ESCDELAY\" \"$EXTRA\"; pwd; "
        "read line; echo got=$line");
    o.rows = 20;
    o.cols = 60;
    o.cwd = d.path();
    o.env = {"EXTRA=x y", "ESCDELAY=40"};
    termrun t(o);
    ASSERT_TRUE(t.waittext("20 60")) << t.screen();
    EXPECT_TRUE(t.waittext("xterm-256color|40|x y|" + d.path())) << t.screen();
    t.send("hello");
    t.send(keys::enter);
    EXPECT_TRUE(t.waittext("got=hello")) << t.screen();
    EXPECT_EQ(t.waitexit(), 0);
}

TEST(harness, termrestoreddetectsmodes) {
    struct mode {
        const char* cmd;
        bool restored;
    } cases[] = {
        {"true", true},
        {"stty raw -echo", false},
        {"printf '\\033[?1049h'", false},  // left on the alternate screen
        {"printf '\\033[?25l'", false},    // cursor left hidden
        {"printf '\\033[?1049h\\033[?25l\\033[?1049l\\033[?25h'", true},
    };
    for (const auto& c : cases) {
        termrun t(shell(c.cmd));
        EXPECT_EQ(t.waitexit(), 0) << c.cmd;
        EXPECT_EQ(t.termrestored(), c.restored) << c.cmd;
    }
}

TEST(harness, unprivandkill) {
    if (geteuid() != 0) GTEST_SKIP() << "running a program as nobody needs root";
    termrun t(shell("id -u; exec sleep 30"));
    termopts o = shell("id -u; id -G");
    o.unpriv = true;
    termrun u(o);
    EXPECT_TRUE(u.waitat(1, 0, "65534 ")) << u.screen();  // the uid, then the only group
    EXPECT_EQ(u.row(0).substr(0, 6), "65534 ");
    EXPECT_EQ(u.waitexit(), 0);
    // A program below a directory closed to nobody (a build in a home of mode 0700) still runs.
    tmptree d;
    d.mkdir("closed", 0700);
    std::ifstream in("/usr/bin/id", std::ios::binary);
    d.write("closed/id", std::string(std::istreambuf_iterator<char>(in), {}), 0755);
    termopts c;
    c.prog = d.at("closed/id");
    c.args = {"-u"};
    c.unpriv = true;
    termrun cl(c);
    EXPECT_TRUE(cl.waitat(0, 0, "65534 ")) << cl.screen();
    EXPECT_EQ(cl.waitexit(), 0);
    EXPECT_TRUE(t.running());
    EXPECT_EQ(t.waitexit(100), -1);
    // The destructor ends a program still running; a fresh one is killed by its pid here.
    termrun k(shell("exec sleep 30"));
    ASSERT_TRUE(k.running());
    kill(k.pid(), SIGKILL);
    EXPECT_EQ(k.waitexit(), 128 + SIGKILL);
}

TEST(harness, tmptree) {
    std::string kept;
    {
        tmptree d;
        kept = d.path();
        d.mkdir("sub", 0700);
        d.write("sub/.hidden", "a", 0600);
        d.write("sub/b.txt", std::string("x\0y", 3));
        EXPECT_EQ(d.list("sub"), (std::vector<std::string>{".hidden", "b.txt"}));
        EXPECT_EQ(d.read("sub/b.txt"), std::string("x\0y", 3));
        EXPECT_EQ(d.read("none"), "");
        EXPECT_FALSE(d.exists("none"));
        EXPECT_EQ(d.at("sub"), kept + "/sub");
    }
    EXPECT_NE(access(kept.c_str(), F_OK), 0);
}

int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string readall(int fd) {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(scriptsrv, linesclosereset) {
    scriptsrv s([](srvconn& c) {
        c.send("+OK hi\r\n");
        auto l = c.line(2000);
        if (l && *l == "RESET") {
            c.reset();
            return;
        }
        c.send(l ? "+OK " + *l + "\r\n" : "none\r\n");
        auto l2 = c.line(2000);
        c.send(l2 ? "+OK " + *l2 + "\r\n" : "none\r\n");
        c.close();
    });
    int fd = dial(s.port());
    ASSERT_GE(fd, 0);
    // Two lines in one segment, then a line split across writes.
    ASSERT_EQ(write(fd, "A\r\nB", 4), 4);
    usleep(20000);
    ASSERT_EQ(write(fd, "C\r\n", 3), 3);
    EXPECT_EQ(readall(fd), "+OK hi\r\n+OK A\r\n+OK BC\r\n");  // ends at our FIN, not an RST
    close(fd);

    fd = dial(s.port());
    ASSERT_EQ(write(fd, "RESET\r\n", 7), 7);
    char buf[64];
    ssize_t n;
    std::string got;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(fd);

    EXPECT_TRUE(s.done(5000));
    EXPECT_EQ(s.connections(), 2);
    EXPECT_EQ(s.received(), "A\r\nBC\r\nRESET\r\n");
    EXPECT_EQ(s.hostport(), "127.0.0.1:" + std::to_string(s.port()));
}

TEST(scriptsrv, timeoutsandv6) {
    scriptsrv s(
        [](srvconn& c) {
            auto l = c.line(200);  // nothing comes: a time-out, not a hang
            c.send(l ? "line\n" : "timeout\n");
            c.silence(5000);  // ends as soon as the client closes
            c.waiteof(100);
        },
        true);
    ASSERT_GT(s.port(), 0);
    EXPECT_EQ(s.hostport(), "[::1]:" + std::to_string(s.port()));
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(s.port()));
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    char buf[16] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "timeout\n");
    auto t0 = std::chrono::steady_clock::now();
    close(fd);
    EXPECT_TRUE(s.done(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
