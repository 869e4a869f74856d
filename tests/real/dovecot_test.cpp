// mailget against a private Dovecot POP3 server: a mailbox of awkward messages is fetched
// completely and exactly, and emptied.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../e2e/netcfg.h"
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

TEST(dovecot, fetchesthemailboxexactly) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    popserver srv;
    ASSERT_TRUE(srv.start("joe", "pop pass")) << srv.error;
    const std::vector<std::string> src = sources();
    for (const std::string& m : src) srv.add(m);
    ASSERT_EQ(srv.remaining(), static_cast<int>(src.size()));

    tmptree tree;
    writestack(tree, "SOCKDELAY=30\n");
    tree.mkdir("in");
    cfgfields f;
    f.popacct = "joe@127.0.0.1:" + std::to_string(srv.port);
    f.poppass = "pop pass";
    f.popplace = tree.at("in");
    writepopcfg(tree, f);
    termrun t(progopts(tree, "mailget"));
    ASSERT_TRUE(t.waitat(10, 19, "  DONE!!!", 60000)) << t.screen() << srv.log();
    EXPECT_EQ(t.waitexit(5000), 0);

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
        EXPECT_TRUE(got[i] == want[i])
            << "message " << i << ": " << got[i].size() << " bytes stored, " << want[i].size() << " expected";
    EXPECT_EQ(srv.remaining(), 0) << srv.log();
}
