// WATTCP.CFG: which keys count and how their values are read, INCLUDE, and where the file is found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "stackcfg.h"

namespace {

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
         30, 0, {"127.0.0.1:53", "[::1]:5353", "10.0.0.2:54", "[::1]:53", "127.0.0.9:99"},
         "WATTCP.DBG", false},
        {"DEBUG.FILE = \"my trace.dbg\"\nDEBUG.MODE=ALL\ndebug.proto=TCP", 30, 0, {}, "my trace.dbg", true},
        {"DEBUG.FILE=\nDEBUG.PROTO=", 30, 0, {}, "WATTCP.DBG", false},
        {"MY_IP=10.0.0.1\nNETMASK=255.0.0.0\nBOOTP=x\nGATEWAY=10.0.0.254\njust words\n=\n"
         "SOCKDELAY 8\nPRINT=hello",
         30, 0, {}, "WATTCP.DBG", false},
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
// deeper than four levels are not read, which also ends a file that includes itself.
TEST_F(stackfiles, include) {
    put("WATTCP.CFG", "INCLUDE=missing.cfg\nINCLUDE=l1.cfg\nSOCKDELAY=11\n");
    put("l1.cfg", "DOMAINTO=2\nINCLUDE = \"sub/l2.cfg\"\n");
    ASSERT_EQ(mkdir("sub", 0700), 0);
    put("sub/l2.cfg", "NAMESERVER=127.0.0.1\nINCLUDE=l3.cfg\n");
    put("l3.cfg", "DEBUG.PROTO=ALL\nINCLUDE=l4.cfg\n");
    put("l4.cfg", "DEBUG.FILE=deep.dbg\nINCLUDE=l5.cfg\n");
    put("l5.cfg", "SOCKDELAY=55\nDOMAINTO=55\n");
    stackcfg cfg;
    ASSERT_TRUE(stackfile(cfg, "WATTCP.CFG"));
    EXPECT_EQ(cfg.sockdelay, 11);
    EXPECT_EQ(cfg.domainto, 2);
    EXPECT_EQ(cfg.nscount, 1u);
    EXPECT_TRUE(cfg.dbgproto);
    EXPECT_STREQ(cfg.dbgfile, "deep.dbg");

    put("self.cfg", "NAMESERVER=127.0.0.2\nINCLUDE=self.cfg\n");
    stackcfg loop;
    ASSERT_TRUE(stackfile(loop, "self.cfg"));
    EXPECT_EQ(loop.nscount, 5u);  // the file itself and four nested readings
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
