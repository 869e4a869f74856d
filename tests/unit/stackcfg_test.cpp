// SPDX-License-Identifier: MIT
// WATTCP.CFG: which keys count and how their values are read, INCLUDE and the limits of what is
// read, and where the file is found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

#include "alarmbound.h"
#include "stackcfg.h"

namespace {

// The settings of text as WATTCP.CFG, through the file reader as the programs read it.
void stackparse(stackcfg& cfg, const std::string& text) {
    char name[] = "/tmp/qmstackXXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    (void)stackfile(cfg, name);
    unlink(name);
}

struct cfgcase {
    const char* text;
    int sockdelay;
    int domainto;
    std::vector<std::string> ns;
    const char* dbgfile;
    bool dbgproto;
};

TEST(stackcfg, parse) {
    const cfgcase cases[] = {
        {"", 30, 0, {}, "WATTCP.DBG", false},
        {"SOCKDELAY=5", 5, 0, {}, "WATTCP.DBG", false},
        {"  sockdelay =  7   # a comment\r\n", 7, 0, {}, "WATTCP.DBG", false},
        {"SockDelay=\"9\"\nDOMAINTO = 3 ; seconds", 9, 3, {}, "WATTCP.DBG", false},
        {"SOCKDELAY=0", 0, 0, {}, "WATTCP.DBG", false},
        {"SOCKDELAY=abc\nSOCKDELAY=-3\nSOCKDELAY=99999\nSOCKDELAY=", 30, 0, {}, "WATTCP.DBG", false},
        {"; SOCKDELAY=4\n# SOCKDELAY=4", 30, 0, {}, "WATTCP.DBG", false},
        {"NAMESERVER=127.0.0.1\nNAMESERVER=[::1]:5353\nnameserver = 10.0.0.2:54 # lab\n"
         "NAMESERVER=::1\nNAMESERVER=not.an.address\nNAMESERVER=[127.0.0.9]:99",
         30,
         0,
         {"127.0.0.1:53", "[::1]:5353", "10.0.0.2:54", "[::1]:53", "127.0.0.9:99"},
         "WATTCP.DBG",
         false},
        {"DEBUG.FILE = \"my trace.dbg\"\nDEBUG.MODE=ALL\ndebug.proto=TCP", 30, 0, {}, "my trace.dbg", true},
        {"DEBUG.FILE=\nDEBUG.PROTO=", 30, 0, {}, "WATTCP.DBG", false},
        {"MY_IP=10.0.0.1\nNETMASK=255.0.0.0\nBOOTP=x\nGATEWAY=10.0.0.254\njust words\n=\n"
         "SOCKDELAY 8\nPRINT=hello",
         30,
         0,
         {},
         "WATTCP.DBG",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        stackcfg cfg;
        stackparse(cfg, c.text);
        EXPECT_EQ(cfg.sockdelay, c.sockdelay);
        EXPECT_EQ(cfg.domainto, c.domainto);
        std::vector<std::string> ns(cfg.ns, cfg.ns + cfg.nscount);
        EXPECT_EQ(ns, c.ns);
        EXPECT_STREQ(cfg.dbgfile, c.dbgfile);
        EXPECT_EQ(cfg.dbgproto, c.dbgproto);
    }
}

// DEBUG.PROTO: off when empty, "0", "off", "no" or "false" in any case; on for anything else; the
// last one counts; without the key the trace is off.
TEST(stackcfg, traceswitch) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"DEBUG.PROTO=", false},
        {"DEBUG.PROTO = 0", false},
        {"DEBUG.PROTO=off", false},
        {"debug.proto = OFF  # no trace", false},
        {"DEBUG.PROTO=No", false},
        {"DEBUG.PROTO=FALSE", false},
        {"DEBUG.PROTO=\"false\"", false},
        {"DEBUG.PROTO=1", true},
        {"DEBUG.PROTO=ALL", true},
        {"DEBUG.PROTO=on", true},
        {"DEBUG.PROTO=yes", true},
        {"DEBUG.PROTO=00", true},
        {"DEBUG.PROTO=offline", true},
        {"DEBUG.PROTO=1\nDEBUG.PROTO=off", false},
        {"DEBUG.PROTO=off\nDEBUG.PROTO=TCP", true},
    };
    for (auto [text, on] : cases) {
        stackcfg cfg;
        stackparse(cfg, text);
        EXPECT_EQ(cfg.dbgproto, on) << text;
    }
}

TEST(stackcfg, nameserverlist) {
    stackcfg cfg;
    std::string text;
    for (int i = 1; i <= 10; ++i) text += "NAMESERVER=127.0.0." + std::to_string(i) + "\n";
    stackparse(cfg, text);
    EXPECT_EQ(cfg.nscount, nsmax);
    char list[nsmax * nstextmax];
    stacknslist(cfg, list, sizeof list);
    EXPECT_EQ(std::string(list).substr(0, 26), "127.0.0.1:53,127.0.0.2:53,");
    stackcfg none;
    stacknslist(none, list, sizeof list);
    EXPECT_STREQ(list, "");
}

class stackfiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qmstackXXXXXX";
        dir_ = mkdtemp(tmpl);
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        unsetenv("WATTCP.CFG");
    }
    void TearDown() override {
        unsetenv("WATTCP.CFG");
        EXPECT_EQ(chdir(cwd_), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!std::system(cmd.c_str());
    }
    void put(const std::string& name, const std::string& text) { std::ofstream(name) << text; }
    std::string dir_;
    char cwd_[4096];
};

// INCLUDE paths are taken from the current directory; a missing one is skipped, and files nested
// deeper than four levels are not read.
TEST_F(stackfiles, include) {
    put("WATTCP.CFG", "INCLUDE=missing.cfg\nINCLUDE=l1.cfg\nSOCKDELAY=11\n");
    put("l1.cfg", "DOMAINTO=2\nINCLUDE = \"sub/l2.cfg\"\n");
    ASSERT_EQ(mkdir("sub", 0700), 0);
    put("sub/l2.cfg", "NAMESERVER=127.0.0.1\nINCLUDE=l3.cfg\n");
    put("l3.cfg", "DEBUG.PROTO=ALL\nINCLUDE=l4.cfg\n");
    put("l4.cfg", "DEBUG.FILE=deep.dbg\nINCLUDE=l5.cfg\n");
    put("l5.cfg", "SOCKDELAY=55\nDOMAINTO=55\n");
    stackcfg cfg;
    ASSERT_EQ(stackfile(cfg, "WATTCP.CFG"), setread::read);
    EXPECT_EQ(cfg.sockdelay, 11);
    EXPECT_EQ(cfg.domainto, 2);
    EXPECT_EQ(cfg.nscount, 1u);
    EXPECT_TRUE(cfg.dbgproto);
    EXPECT_STREQ(cfg.dbgfile, "deep.dbg");
}

// A file that includes itself, even 60 times over, or two files that include each other: each
// file is read once, and the reading ends at once.
TEST_F(stackfiles, includeloops) {
    alarmbound bound;
    std::string self = "NAMESERVER=127.0.0.2\n";
    for (int i = 0; i < 60; ++i) self += "INCLUDE=WATTCP.CFG\n";
    put("WATTCP.CFG", self);
    stackcfg once;
    ASSERT_EQ(stackfile(once, "WATTCP.CFG"), setread::read);
    EXPECT_EQ(once.nscount, 1u);

    put("self.cfg", "NAMESERVER=127.0.0.2\nINCLUDE=self.cfg\n");
    stackcfg loop;
    ASSERT_EQ(stackfile(loop, "self.cfg"), setread::read);
    EXPECT_EQ(loop.nscount, 1u);

    put("a.cfg", "NAMESERVER=127.0.0.1\nINCLUDE=b.cfg\nSOCKDELAY=5\n");
    put("b.cfg", "NAMESERVER=127.0.0.2\nINCLUDE=a.cfg\nDOMAINTO=6\n");
    stackcfg pair;
    ASSERT_EQ(stackfile(pair, "a.cfg"), setread::read);
    std::vector<std::string> ns(pair.ns, pair.ns + pair.nscount);
    EXPECT_EQ(ns, (std::vector<std::string>{"127.0.0.1:53", "127.0.0.2:53"}));
    EXPECT_EQ(pair.sockdelay, 5);
    EXPECT_EQ(pair.domainto, 6);
}

// What is not a regular file is not read, and nothing waits for it: an INCLUDE of /dev/zero, of
// a FIFO or of a directory is passed over and the lines after it count; a FIFO named WATTCP.CFG
// leaves the defaults.
TEST_F(stackfiles, notfiles) {
    alarmbound bound;
    ASSERT_EQ(mkfifo("fifo.cfg", 0644), 0);
    ASSERT_EQ(mkdir("dir.cfg", 0700), 0);
    put("WATTCP.CFG",
        "INCLUDE=/dev/zero\nSOCKDELAY=7\nINCLUDE=fifo.cfg\nDOMAINTO=8\nINCLUDE=dir.cfg\n"
        "NAMESERVER=127.0.0.3\n");
    stackcfg cfg;
    ASSERT_EQ(stackfile(cfg, "WATTCP.CFG"), setread::read);
    EXPECT_EQ(cfg.sockdelay, 7);
    EXPECT_EQ(cfg.domainto, 8);
    EXPECT_EQ(cfg.nscount, 1u);

    ASSERT_EQ(unlink("WATTCP.CFG"), 0);
    ASSERT_EQ(mkfifo("WATTCP.CFG", 0644), 0);
    stackcfg none;
    EXPECT_FALSE(stackload(none));
    EXPECT_EQ(none.sockdelay, sockdelaydef);
    EXPECT_EQ(stackfile(none, "WATTCP.CFG"), setread::notfile);
}

// The limits of what is read: 64 KiB of a file, 16 files in all however they are nested, and of
// a line too long its first 511 characters, the tail never read as a line of its own.
TEST_F(stackfiles, limits) {
    alarmbound bound;
    std::string big = "SOCKDELAY=7\n";
    while (big.size() < setbytesmax) big += "# filler filler filler filler filler\n";
    put("big.cfg", big + "DOMAINTO=9\nNAMESERVER=127.0.0.9\n");
    stackcfg b;
    ASSERT_EQ(stackfile(b, "big.cfg"), setread::read);
    EXPECT_EQ(b.sockdelay, 7);
    EXPECT_EQ(b.domainto, 0);
    EXPECT_EQ(b.nscount, 0u);

    // WATTCP.CFG and a.cfg are two; of the twenty files a.cfg names, the first fourteen are read.
    std::string many;
    for (int i = 1; i <= 20; ++i) {
        many += "INCLUDE=m" + std::to_string(i) + ".cfg\n";
        put("m" + std::to_string(i) + ".cfg", "SOCKDELAY=" + std::to_string(i) + "\n");
    }
    put("a.cfg", many);
    put("WATTCP.CFG", "INCLUDE=a.cfg\nDOMAINTO=3\n");
    stackcfg m;
    ASSERT_EQ(stackfile(m, "WATTCP.CFG"), setread::read);
    EXPECT_EQ(m.sockdelay, static_cast<int>(setfilesmax) - 2);
    EXPECT_EQ(m.domainto, 3);

    // The long line's tail holds settings at every 511th character; none of them counts.
    std::string head = "SOCKDELAY=4 #";
    head += std::string(setlinemax - head.size(), ' ');
    std::string longline = head;
    for (std::string part : {"NAMESERVER=127.0.0.5", "DEBUG.PROTO=1", "DOMAINTO=5"})
        longline += part + std::string(setlinemax - part.size(), ' ');
    put("long.cfg", longline.substr(0, 2000) + "\nNAMESERVER=127.0.0.1\n");
    stackcfg l;
    ASSERT_EQ(stackfile(l, "long.cfg"), setread::read);
    EXPECT_EQ(l.sockdelay, 4);
    std::vector<std::string> ns(l.ns, l.ns + l.nscount);
    EXPECT_EQ(ns, std::vector<std::string>{"127.0.0.1:53"});
    EXPECT_EQ(l.domainto, 0);
    EXPECT_FALSE(l.dbgproto);
}

TEST_F(stackfiles, where) {
    char path[stackpathmax];
    EXPECT_FALSE(stackpath(path));  // nowhere: defaults
    EXPECT_STREQ(path, "");
    stackcfg cfg;
    EXPECT_FALSE(stackload(cfg));
    EXPECT_EQ(cfg.sockdelay, sockdelaydef);

    put("WATTCP.CFG", "SOCKDELAY=3\n");
    ASSERT_TRUE(stackpath(path));
    EXPECT_STREQ(path, "WATTCP.CFG");  // the current directory when the program's has none

    ASSERT_EQ(mkdir("net", 0700), 0);
    setenv("WATTCP.CFG", "net", 1);
    EXPECT_FALSE(stackpath(path));  // the variable names the only place to look
    put("net/WATTCP.CFG", "SOCKDELAY=4\n");
    ASSERT_TRUE(stackpath(path));
    EXPECT_STREQ(path, "net/WATTCP.CFG");
    setenv("WATTCP.CFG", "net/", 1);
    ASSERT_TRUE(stackpath(path));
    EXPECT_STREQ(path, "net/WATTCP.CFG");
    ASSERT_TRUE(stackload(cfg));
    EXPECT_EQ(cfg.sockdelay, 4);
}

}  // namespace
