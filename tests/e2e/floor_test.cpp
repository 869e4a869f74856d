// SPDX-License-Identifier: MIT
// The benchmarks' floor client (bench_floor) against the scripted POP3 server: the sitting's
// figures mean something only if it stores every message whole, in files of mailget's names,
// sends the dialogue it stands for (USER, PASS and STAT together, every RETR ahead, DELE only
// once every file is named) and fails on a mailbox it could not empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "piperun.h"
#include "popsrv.h"
#include "scriptsrv.h"
#include "testca.h"
#include "tlsscript.h"
#include "tmptree.h"

namespace {

constexpr int runms = 20000;

// The bodies as they go over the wire: an empty one (its "." right behind the status line, which
// comes in a read of its own), dot-stuffed lines, and one of about 1.5 MB over many reads.
std::vector<std::string> bodies() {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += std::string(74, static_cast<char>('a' + i % 26)) + "\r\n";
    return {"", "a\r\n", "..\r\n..x\r\n\r\n...\r\nend\r\n", big, "last\r\n"};
}

// What the floor sends for a mailbox of count messages.
std::string dialogue(int count) {
    std::string want = "USER bench\r\nPASS secret\r\nSTAT\r\n";
    for (int i = 1; i <= count; ++i) want += "RETR " + std::to_string(i) + "\r\n";
    for (int i = 1; i <= count; ++i) want += "DELE " + std::to_string(i) + "\r\n";
    return want + "QUIT\r\n";
}

// The message files in dir (names of eight hexadecimal digits and ".POP"), their contents sorted;
// anything else there counts as "?".
std::vector<std::string> stored(const tmptree& tree) {
    std::vector<std::string> got;
    for (const std::string& n : tree.list("in")) {
        if (n == "." || n == "..") continue;
        bool ours = n.size() == 12 && n.ends_with(".POP") &&
                    std::all_of(n.begin(), n.begin() + 8,
                                [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); });
        got.push_back(ours ? tree.read("in/" + n) : "?");
    }
    std::sort(got.begin(), got.end());
    return got;
}

pipeout runfloor(const tmptree& tree, int port, bool tls) {
    pipeopts o;
    o.prog = "bench_floor";
    o.args = {"127.0.0.1", std::to_string(port), "bench", tree.at("in")};
    if (tls) o.args.push_back(testcerts().ca.cert);
    o.input = "secret\n";
    return piperun(o, runms);
}

}  // namespace

TEST(floor, storeseverymessagewholethendeletes) {
    ASSERT_TRUE(testcerts().error.empty()) << testcerts().error;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS from the first byte" : "in the clear");
        tmptree tree;
        tree.mkdir("in", 0700);
        popscript s;
        s.msgs = bodies();
        s.late = "body";
        s.latems = 20;
        s.tls.implicit = tls;
        int named = -1;  // message files named when the first DELE came
        s.atdele = [&](int n) {
            if (n == 1) named = static_cast<int>(stored(tree).size());
        };
        std::vector<std::string> want = s.msgs;
        std::sort(want.begin(), want.end());
        pipeout r;
        std::string sent;
        if (tls) {
            tlsscript srv(popserve(s));
            r = runfloor(tree, srv.port(), true);
            ASSERT_TRUE(srv.done(runms));
            sent = srv.secret();
        } else {
            scriptsrv srv(popserve(s));
            r = runfloor(tree, srv.port(), false);
            ASSERT_TRUE(srv.done(runms));
            sent = srv.received();
            ASSERT_FALSE(srv.reads().empty());
            EXPECT_EQ(srv.reads()[0], "USER bench\r\nPASS secret\r\nSTAT\r\n");
        }
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(sent, dialogue(5));
        EXPECT_EQ(named, 5);
        EXPECT_EQ(stored(tree), want);
    }
}

// A connection lost inside a message: exit 1 and no DELE sent; what was named is a message whole.
TEST(floor, failswhenamessagestopsshort) {
    tmptree tree;
    tree.mkdir("in", 0700);
    popscript s;
    s.msgs = bodies();
    s.cutmsg = 4;
    scriptsrv srv(popserve(s));
    pipeout r = runfloor(tree, srv.port(), false);
    ASSERT_TRUE(srv.done(runms));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("lost in a message"), std::string::npos) << r.err;
    EXPECT_EQ(srv.received().find("DELE"), std::string::npos) << srv.received();
    const std::vector<std::string> whole(s.msgs.begin(), s.msgs.begin() + 3);
    for (const std::string& f : stored(tree))
        if (f != "?") {
            EXPECT_NE(std::find(whole.begin(), whole.end(), f), whole.end());
        }
}
