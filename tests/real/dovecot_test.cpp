// SPDX-License-Identifier: MIT
// mailget against a private Dovecot POP3 server: a mailbox of awkward messages is fetched
// completely and exactly, and emptied.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netcfg.h"
#include "delayproxy.h"
#include "getpipe.h"
#include "ptyterm.h"
#include "realsrv.h"
#include "tmptree.h"

namespace {

std::vector<std::string> sources() {
    std::string big = "From: big@test\nSubject: five megabytes\n\n";
    for (int i = 0; big.size() < 5u * 1024 * 1024; ++i) {
        if (i % 1000 == 0) big += ".a line that begins with a dot\n";
        big += "line " + std::to_string(i) + " " + std::string(64, static_cast<char>('a' + i % 26)) + "\n";
    }
    return {
        "From: dots@test\nSubject: dots\n\n.starts with a dot\n..two dots\n.\n .\nend\n",
        "From: empty@test\nSubject: empty body\n\n",
        // A "." after a lone CR, then lines that look like replies: all of it is the message.
        "From: crafted@test\nSubject: injection\n\nabc\r.\n+OK x\n+OK\nInjected\n.\nend\n",
        "From: long@test\nSubject: long line\n\n" + std::string(3000, 'x') + "\nshort\n",
        big,
    };
}

}  // namespace

// One command at a time, and pipelined: with POP3.CAPA = on Dovecot's listing offers PIPELINING,
// and the whole mailbox goes in four writes (CAPA; USER, PASS and STAT; every RETR; every DELE
// and QUIT), of which the delay proxy in front counts three as round trips: CAPA goes ahead of
// the greeting (the proxy's delay keeps the greeting behind it).
TEST(dovecot, fetchesthemailboxexactly) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    for (bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "pipelined" : "one command at a time");
        popserver srv;
        ASSERT_TRUE(srv.start("joe", "pop pass")) << srv.error;
        const std::vector<std::string> src = sources();
        for (const std::string& m : src) srv.add(m);
        ASSERT_EQ(srv.remaining(), static_cast<int>(src.size()));
        delayproxy px(srv.port, 5);

        tmptree tree;
        writegettree(tree, px.hostport(), piped);
        termrun t(progopts(tree, "mailget"));
        ASSERT_TRUE(t.waitat(10, 19, "  DONE!!!", 60000)) << t.screen() << srv.log();
        EXPECT_EQ(t.waitexit(5000), 0);
        EXPECT_EQ(px.turns(), piped ? 3 : 2 * static_cast<int>(src.size()) + 4);

        std::vector<std::string> got;
        for (const std::string& n : tree.mailfiles("in")) {
            if (n == "." || n == "..") continue;
            EXPECT_EQ(n.size(), 12u) << n;
            EXPECT_EQ(n.substr(8), ".POP") << n;
            got.push_back(tree.read("in/" + n));
        }
        std::vector<std::string> want;
        for (const std::string& m : src) want.push_back(crlf(m));
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_TRUE(got[i] == want[i]) << "message " << i << ": " << got[i].size() << " bytes stored, "
                                           << want[i].size() << " expected";
        EXPECT_EQ(srv.remaining(), 0) << srv.log();
    }
}

// 200 messages pipelined through 10 ms each way: the window of pipedepth RETR commands is filled
// again in the same write as the DELE commands of the files flushed meanwhile, so that the whole
// fetch takes at most 200 / pipedepth + 10 round trips; every message stored, the mailbox empty.
TEST(dovecot, pipelinedroundtrips) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    constexpr int count = 200;
    popserver srv;
    ASSERT_TRUE(srv.start("joe", "pop pass")) << srv.error;
    for (int i = 0; i < count; ++i)
        srv.add("Subject: " + std::to_string(i) + "\n\n" +
                std::string(4000, static_cast<char>('a' + i % 26)) + "\n");
    delayproxy px(srv.port, 10);
    tmptree tree;
    writegettree(tree, px.hostport(), true);
    termrun t(progopts(tree, "mailget"));
    ASSERT_TRUE(t.waitat(10, 19, "  DONE!!!", 60000)) << t.screen() << srv.log();
    EXPECT_EQ(t.waitexit(5000), 0);
    EXPECT_LE(px.turns(), count / pipedepth + 10);
    int files = 0;
    for (const std::string& n : tree.mailfiles("in")) files += n.size() == 12 && n.substr(8) == ".POP";
    EXPECT_EQ(files, count);
    EXPECT_EQ(srv.remaining(), 0) << srv.log();
}
