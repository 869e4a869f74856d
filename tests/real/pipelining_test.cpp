// SPDX-License-Identifier: MIT
// mailput's extended dialogue against a private Postfix on loopback (EHLO in the clear with
// SMTP.EHLO = on): with CHUNKING, with PIPELINING alone (Postfix told to leave CHUNKING out), and
// with SMTP.PIPELINING = off, every message stored exactly as its file gives it; the delaying
// proxy in front (no delay) shows which commands went and how often the run waited for replies.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "netcfg.h"
#include "config.h"
#include "delayproxy.h"
#include "numtext.h"
#include "ptyterm.h"
#include "realsrv.h"
#include "tmptree.h"

namespace {

constexpr int runms = 120000;  // the longest the whole delivery may take
constexpr int smallcount = 10;

// The queue: lines beginning with "." (and a message of them only), a line of 100000 characters
// that a 64 KiB chunk ends inside, a message of several chunks, a message with no text, and a few
// small ones. Each carries its id in X-Qm-Id, the empty one in its recipient.
std::map<std::string, queued> makequeue() {
    std::map<std::string, queued> q;
    auto head = [](const std::string& id, const std::string& rcpt) {
        return std::vector<std::string>{"X-Qm-Id: " + id,
                                        "From: sender@client.test",
                                        "To: " + rcpt,
                                        "Subject: test " + id,
                                        "Date: Tue, 22 Dec 2026 12:00:00 +0000",
                                        "Message-ID: <" + id + "@client.test>",
                                        ""};
    };
    q["dots"] = {"dots@example.test", head("dots", "dots@example.test")};
    for (const char* l : {".", "..", "..x", ".x", "a.b", "end"}) q["dots"].lines.push_back(l);
    q["long"] = {"long@example.test", head("long", "long@example.test")};
    q["long"].lines.push_back(std::string(3000, 'L'));
    q["long"].lines.push_back("." + std::string(100000, 'D'));
    q["long"].lines.push_back("end");
    q["big"] = {"big@example.test", head("big", "big@example.test")};
    for (int i = 0; i < 4000; ++i)
        q["big"].lines.push_back(numtext(i % 40 == 0 ? "." : "", i) + " " + std::string(70, 'b'));
    for (int i = 0; i < smallcount; ++i) {
        std::string id = "s" + std::to_string(i);
        q[id] = {"user" + std::to_string(i) + "@example.test", head(id, "user@example.test")};
        q[id].lines.push_back("message " + std::to_string(i));
    }
    return q;
}

TEST(pipelining, postfixstoresexactly) {
    QM_NEEDSERVER(smtpserver::available(), "Postfix");
    struct cs {
        const char* name;
        std::string opts;     // MAILOPT.CFG beyond SMTP.EHLO = on
        std::string discard;  // what Postfix leaves out of its EHLO reply
        bool bdat;            // the messages went as BDAT chunks, else with DATA
        int turnsmin, turnsmax;
    };
    const int files = static_cast<int>(makequeue().size()) + 1;
    const cs cases[] = {
        // EHLO, the stream, QUIT; on loopback one message end is in flight, so each file's
        // envelope goes ahead and its end once the end before is answered: two a file at most.
        {"CHUNKING", "", "", true, 3, 2 * files + 3},
        // EHLO, the first group, each text with the next group (the last with "."), QUIT.
        {"PIPELINING alone", "", "chunking", false, files + 3, files + 4},
        // EHLO, then MAIL FROM, RCPT TO, DATA and the text with "." for each file, QUIT.
        {"SMTP.PIPELINING = off", "SMTP.PIPELINING = off\n", "", false, 4 * files + 2, 4 * files + 3},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.name);
        smtpserver srv;
        smtpopts so;
        so.discard = c.discard;
        ASSERT_TRUE(srv.start(so)) << srv.error;
        delayproxy proxy(srv.port, 0);
        ASSERT_NE(proxy.port(), 0);
        tmptree t;
        t.mkdir("q");
        cfgfields f;
        f.smtphost = proxy.hostport();
        f.smtphello = "client.test";
        f.smtpfiles = t.at("q");
        f.smtpret = "sender@client.test";
        writepopcfg(t, f);
        t.write("WATTCP.CFG", "SOCKDELAY=60\n");
        t.write("MAILOPT.CFG", "SMTP.EHLO = on\n" + c.opts, 0600);
        std::map<std::string, queued> queue = makequeue();
        int k = 0;
        for (const auto& [id, m] : queue) t.write("q/" + id + ".SMT", queuebytes(m, k++ % 2 ? "\r\n" : "\n"));
        t.write("q/empty.SMT", "empty@example.test\nunused\n");

        termrun r(progopts(t, "mailput"));
        ASSERT_TRUE(r.waittext("DONE!!!", runms)) << r.screen() << srv.log();
        EXPECT_EQ(r.waitexit(10000), 0);
        EXPECT_TRUE(t.mailfiles("q").empty());

        ASSERT_TRUE(srv.waitcount(files, 60000)) << srv.count() << " of " << files << "\n" << srv.log();
        std::map<std::string, int> seen;
        for (const std::string& msg : srv.messages()) {
            std::string id = qmidof("\n" + msg);
            ++seen[id];
            if (id.empty()) {
                // The message without text: stored as nothing but the server's trace headers.
                EXPECT_NE(msg.find("empty@example.test"), std::string::npos) << msg;
                EXPECT_EQ(sentpart(msg), "") << msg;
                continue;
            }
            ASSERT_TRUE(queue.count(id)) << msg.substr(0, 500);
            std::string sent = sentpart(msg);
            EXPECT_EQ(sent.size(), storedtext(queue.at(id)).size()) << id;
            EXPECT_TRUE(sent == storedtext(queue.at(id))) << id;
        }
        EXPECT_EQ(seen.size(), queue.size() + 1);
        for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;

        ASSERT_EQ(proxy.conns().size(), 1u);
        const proxied p = proxy.conns()[0];
        EXPECT_EQ(p.up.find("BDAT 0 LAST\r\n") != std::string::npos, c.bdat);
        EXPECT_EQ(p.up.find("\r\nDATA\r\n") == std::string::npos, c.bdat);
        EXPECT_GE(p.turns, c.turnsmin);
        EXPECT_LE(p.turns, c.turnsmax);
    }
}

}  // namespace
