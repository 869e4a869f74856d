// SPDX-License-Identifier: MIT
// mailput against a private Postfix on a loopback port: a real queue is delivered exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "netcfg.h"
#include "config.h"
#include "numtext.h"
#include "ptyterm.h"
#include "realsrv.h"
#include "tmptree.h"

namespace {

constexpr int runms = 180000;                     // the longest the whole delivery may take
constexpr int smallcount = 200;                   // small messages in the queue
constexpr std::size_t bigsize = 5 * 1024 * 1024;  // the large message

void writecfg(const tmptree& t, int port) {
    cfgfields f;
    f.smtphost = "127.0.0.1:" + std::to_string(port);
    f.smtphello = "client.test";
    f.smtpfiles = t.at("q");
    f.smtpret = "sender@client.test";
    writepopcfg(t, f);
    t.write("WATTCP.CFG", "SOCKDELAY=60\n");
}

std::vector<std::string> headers(const std::string& id, const std::string& rcpt) {
    return {"X-Qm-Id: " + id,
            "From: sender@client.test",
            "To: " + rcpt,
            "Subject: test " + id,
            "Date: Tue, 22 Dec 2026 12:00:00 +0000",
            "Message-ID: <" + id + "@client.test>",
            ""};
}

TEST(postfix, deliversqueue) {
    QM_NEEDSERVER(smtpserver::available(), "Postfix");
    smtpserver srv;
    ASSERT_TRUE(srv.start()) << srv.error;
    tmptree t;
    t.mkdir("q");
    writecfg(t, srv.port);

    std::map<std::string, queued> queue;  // by id, which is also the file's base name
    {
        queued m{"dots@example.test", headers("dots", "dots@example.test")};
        for (const char* l : {".", "..", "..x", ".x", ". leading space", "a.b", "From here on", "100% %s %n",
                              "\ttab and trailing space ", "\xe9t\xe9 8-bit"})
            m.lines.push_back(l);
        m.lines.push_back(std::string(3000, 'L'));
        m.lines.push_back("." + std::string(2999, 'D'));
        m.lines.push_back("end");
        queue["dots"] = m;
    }
    {
        queued m{"big@example.test", headers("big", "big@example.test")};
        std::size_t n = 0;
        for (int i = 0; n < bigsize; ++i) {
            std::string l = (i % 50 == 0 ? "." : "") + std::to_string(i) + " " +
                            std::string(static_cast<std::size_t>(i % 120), static_cast<char>('a' + i % 26));
            n += l.size() + 1;
            m.lines.push_back(l);
        }
        queue["big"] = m;
    }
    for (int i = 0; i < smallcount; ++i) {
        std::string id = numtext("s", i);
        std::string rcpt = numtext("user", i % 7) + "@example.test";
        queued m{rcpt, headers(id, rcpt)};
        m.lines.push_back("message " + std::to_string(i));
        m.lines.push_back("");
        m.lines.push_back("regards");
        queue[id] = m;
    }
    int k = 0;
    for (const auto& [id, m] : queue) t.write("q/" + id + ".SMT", queuebytes(m, k++ % 2 ? "\r\n" : "\n"));

    termrun r(progopts(t, "mailput"));
    ASSERT_TRUE(r.waittext("DONE!!!", runms)) << r.screen() << srv.log();
    EXPECT_EQ(r.waitexit(10000), 0);
    EXPECT_TRUE(t.mailfiles("q").empty());

    const int want = static_cast<int>(queue.size());
    ASSERT_TRUE(srv.waitcount(want, 60000)) << srv.count() << " of " << want << "\n" << srv.log();
    std::vector<std::string> got = srv.messages();
    ASSERT_EQ(got.size(), queue.size());
    std::map<std::string, int> seen;
    for (const std::string& msg : got) {
        std::string id = qmidof("\n" + msg);
        ASSERT_TRUE(queue.count(id)) << "unknown message:\n" << msg.substr(0, 500);
        ++seen[id];
        std::string sent = sentpart(msg);
        EXPECT_EQ(sent.size(), storedtext(queue.at(id)).size()) << id;
        EXPECT_TRUE(sent == storedtext(queue.at(id))) << id;
    }
    EXPECT_EQ(seen.size(), queue.size());
}

// Postfix refuses one recipient for good and another for now: the first file is returned, the
// second stays queued for the next run, and RSET after each keeps the files behind them going.
TEST(postfix, refusedrecipients) {
    QM_NEEDSERVER(smtpserver::available(), "Postfix");
    smtpserver srv;
    smtpopts opts;
    opts.rcptrules = {"/^nobody@/ 550 5.1.1 no such user", "/^later@/ 450 4.7.1 try again later"};
    ASSERT_TRUE(srv.start(opts)) << srv.error;
    tmptree t;
    t.mkdir("q");
    writecfg(t, srv.port);
    const std::map<std::string, std::string> rcpt = {{"a", "nobody@example.test"},
                                                     {"b", "later@example.test"},
                                                     {"c", "ok@example.test"},
                                                     {"d", "nobody@example.test"},
                                                     {"e", "ok@example.test"}};
    for (const auto& [id, to] : rcpt) {
        queued m{to, headers(id, to)};
        m.lines.push_back("body of " + id);
        t.write("q/" + id + ".SMT", queuebytes(m, "\n"));
    }
    termrun r(progopts(t, "mailput"));
    // Three refusals, two of them followed by "Returning Mail to You": a key for each alert (a
    // key typed early waits for the next one).
    bool done = false;
    for (int key = 0; key < 12 && !done; ++key) {
        done = r.waittext("DONE!!!", 1500);
        if (!done) r.send(" ");
    }
    ASSERT_TRUE(done) << r.screen() << srv.log();
    EXPECT_EQ(r.waitexit(10000), 75);  // the temporary refusal outweighs the returned files
    EXPECT_EQ(t.mailfiles("q"), (std::vector<std::string>{"a.POP", "b.SMT", "d.POP"}));
    ASSERT_TRUE(srv.waitcount(2, 60000)) << srv.log();
    std::vector<std::string> ids;
    for (const std::string& msg : srv.messages()) ids.push_back(qmidof("\n" + msg));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "e"}));
}

}  // namespace
