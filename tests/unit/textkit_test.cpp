// SPDX-License-Identifier: MIT
// The shared text helpers: case folding that touches ASCII letters only, trimming to nothing,
// hex digits at the edges of their ranges, and the echo switch on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "fdhold.h"
#include "noecho.h"
#include "textkit.h"

TEST(textkit, casefoldsasciilettersonly) {
    struct row {
        std::string_view a, b;
        bool eq;
    };
    const row rows[] = {
        {"PIPELINING", "pipelining", true},
        {"Sasl", "sASL", true},
        {"", "", true},
        {"UIDL", "UIDL ", false},    // a length apart
        {"@[\\]^", "`{|}~", false},  // 0x40 and 0x5B-0x5E are 0x20 below 0x60 and 0x7B-0x7E
        {"\xc9", "\xe9", false},     // E acute in latin-1, upper and lower: not ASCII
        {"a1-_.", "A1-_.", true},
        {std::string_view("A\0B", 3), std::string_view("a\0b", 3), true},
        {std::string_view("A\0B", 3), "a", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " / " + std::string(r.b));
        EXPECT_EQ(nocaseeq(r.a, r.b), r.eq);
        EXPECT_EQ(nocaseeq(r.b, r.a), r.eq);
    }
    EXPECT_TRUE(nocasehead("auth plain", "AUTH "));
    EXPECT_TRUE(nocasehead("PASS", "pass"));
    EXPECT_TRUE(nocasehead("x", ""));
    EXPECT_FALSE(nocasehead("PAS", "PASS"));
    EXPECT_FALSE(nocasehead("`ASS", "@ASS"));
    EXPECT_EQ(asciiupper('z'), 'Z');
    EXPECT_EQ(asciiupper('{'), '{');
    EXPECT_EQ(asciiupper('\xe9'), '\xe9');
    std::string shown;
    for (char c : std::string_view(" ~\x1f\x7f\x80\x9b\xff\0a", 9)) shown += asciishown(c);
    EXPECT_EQ(shown, " ~??????a");
    EXPECT_TRUE(holdscontrol(std::string_view("a\0", 2)));
    EXPECT_TRUE(holdscontrol("a\x1f"));
    EXPECT_TRUE(holdscontrol("\x7f"));
    EXPECT_FALSE(holdscontrol(" ~\x80\x9b\xff"));  // C1 bytes are a locale's business, not ASCII's
    EXPECT_FALSE(holdscontrol(""));
}

TEST(textkit, trimtonothingandonlyitsset) {
    struct row {
        std::string_view in, set, out;
    };
    const row rows[] = {
        {"  a b  ", spaceonly, "a b"},
        {"     ", spaceonly, ""},
        {"", spaceonly, ""},
        {"\ta\t", spaceonly, "\ta\t"},  // a tab is kept where only spaces go
        {" \t a \t ", blanks, "a"},
        {"\r\n\v\f a\r\n", blanks, "\r\n\v\f a\r\n"},
        {"\r\n\v\f a\r\n", whitespace, "a"},
        {" \t\r\n", whitespace, ""},
        {"\xa0x\xa0", whitespace, "\xa0x\xa0"},  // a no-break space is text
        {"x", spaceonly, "x"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.in));
        EXPECT_EQ(trim(r.in, r.set), r.out);
    }
    for (const char* in : {"  secret ", "secret", " ", ""}) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s", in);
        trimin(buf);
        EXPECT_EQ(std::string(buf), trim(in)) << '"' << in << '"';
    }
}

TEST(textkit, hexdigitsattheedges) {
    struct row {
        char c;
        int any, upper, lower;
    };
    const row rows[] = {
        {'0', 0, 0, 0},    {'9', 9, 9, 9},    {'/', -1, -1, -1},    {':', -1, -1, -1},  {'a', 10, -1, 10},
        {'f', 15, -1, 15}, {'A', 10, 10, -1}, {'F', 15, 15, -1},    {'@', -1, -1, -1},  {'G', -1, -1, -1},
        {'`', -1, -1, -1}, {'g', -1, -1, -1}, {'\xc1', -1, -1, -1}, {'\0', -1, -1, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(r.c)));
        EXPECT_EQ(hexdigit(r.c), r.any);
        EXPECT_EQ(hexdigit(r.c, hexcase::upper), r.upper);
        EXPECT_EQ(hexdigit(r.c, hexcase::lower), r.lower);
    }
    struct num {
        std::string_view in;
        hexcase k;
        bool ok;
        std::uint64_t v;
    };
    const num nums[] = {
        {"0", hexcase::any, true, 0},
        {"ffffffffffffffff", hexcase::lower, true, ~std::uint64_t{0}},
        {"1ffffffffffffffff", hexcase::any, false, 0},  // 17 digits: past 64 bits
        {"00000000000000001", hexcase::any, false, 0},  // 17 digits, even with a small value
        {"", hexcase::any, false, 0},
        {"DeadBeef", hexcase::any, true, 0xdeadbeef},
        {"DeadBeef", hexcase::lower, false, 0},
        {"0a1b2c3d", hexcase::lower, true, 0x0a1b2c3d},
        {"+1", hexcase::any, false, 0},
        {"1 ", hexcase::any, false, 0},
        {"0x1", hexcase::any, false, 0},
    };
    for (const num& n : nums) {
        SCOPED_TRACE(std::string(n.in));
        std::uint64_t v = 12345;
        EXPECT_EQ(hexnum(n.in, v, n.k), n.ok);
        EXPECT_EQ(v, n.ok ? n.v : 12345u);  // untouched on a failure
    }
    EXPECT_EQ(hexupper[hexdigit('C')], 'C');
    EXPECT_EQ(hexlower[hexdigit('C')], 'c');
}

// The modes on a pseudo-terminal while the echo is off and after: ECHO off, ECHONL as asked,
// ICANON forced on only when asked; everything as it was after restore or the end of the object.
TEST(textkit, echooffandbackonapty) {
    fdhold master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.ok());
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    fdhold tty(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(tty.ok());
    termios start{};
    ASSERT_EQ(tcgetattr(tty.get(), &start), 0);
    start.c_lflag = (start.c_lflag | ECHO) & ~static_cast<tcflag_t>(ICANON | ECHONL);
    ASSERT_EQ(tcsetattr(tty.get(), TCSANOW, &start), 0);
    auto lflag = [&tty] {
        termios t{};
        EXPECT_EQ(tcgetattr(tty.get(), &t), 0);
        return t.c_lflag;
    };
    struct row {
        echomode m;
        tcflag_t on, off;
    };
    const row rows[] = {
        {{.lines = true}, ICANON, ECHO | ECHONL},
        {{.enter = true}, ECHONL, ECHO | ICANON},
        {{.enter = true, .lines = true, .signals = true}, ECHONL | ICANON, ECHO},
    };
    for (const row& r : rows) {
        {
            noecho q(tty.get(), r.m);
            EXPECT_EQ(lflag() & (r.on | r.off), r.on);
            q.restore();
            EXPECT_EQ(lflag(), start.c_lflag);
            noecho again(tty.get(), r.m);
            EXPECT_EQ(lflag() & ECHO, 0u);
        }
        EXPECT_EQ(lflag(), start.c_lflag);
    }
    // A signal that ends the program meanwhile gives the modes back first, and still ends it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        noecho q(tty.get(), {.enter = true, .signals = true});
        raise(SIGTERM);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
    EXPECT_EQ(lflag(), start.c_lflag);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    fdhold rd(pipefd[0]), wr(pipefd[1]);
    noecho none(rd.get(), {});  // not a terminal: nothing to change, nothing to give back
    none.restore();
    noecho neither(-1, {.signals = true});
}
