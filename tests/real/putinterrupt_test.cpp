// SPDX-License-Identifier: MIT
// mailput killed (SIGKILL) against a private Postfix in the middle of a pipelined, chunked queue
// (SMTP.EHLO = on: PIPELINING and CHUNKING), through the delaying proxy that stops the dialogue
// at a named place: before the first message, after the k-th message end has gone to the server,
// in the middle of a large message's chunks, while the replies after a message end are held, and
// while QUIT is held. Postfix keeps every message whose end it has had, whether or not its reply
// got back; a file stays queued until mailput has read that reply. So after each kill the next
// run must deliver what is left, no message may be lost, and the messages delivered twice (their
// end reached the server, their reply did not reach mailput) stay within the bound of message
// ends in flight: four, and one more whose reply was being read; on loopback one end is in flight.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "netcfg.h"
#include "delayproxy.h"
#include "ptyterm.h"
#include "realsrv.h"
#include "tmptree.h"

namespace {

constexpr int holdms = 20000;  // for the dialogue to reach a hold point
constexpr int runms = 60000;   // for a whole run
constexpr int smallcount = 12;
constexpr std::size_t smallsize = 4000;      // bytes of each small message's text
constexpr std::size_t bigsize = 300 * 1024;  // the large message: five chunks
constexpr int duplicatesmax = 5;             // four message ends in flight, one reply being read
constexpr int stablems = 500;                // the store unchanged this long: Postfix is through

// The queue of one row: small messages of one size (so that one BDAT line names each end) and
// one large one, each with its id in X-Qm-Id.
std::map<std::string, queued> makequeue(int row) {
    std::map<std::string, queued> q;
    auto add = [&](const std::string& id, std::size_t size) {
        queued m{id + "@example.test",
                 {"X-Qm-Id: " + id, "From: sender@client.test", "Subject: test " + id, ""}};
        for (int i = 0; storedtext(m).size() < size; ++i)
            m.lines.push_back(id + " line " + std::to_string(1000 + i) + " " + std::string(60, 'x'));
        q[id] = m;
    };
    char id[16];
    for (int i = 0; i < smallcount; ++i) {
        std::snprintf(id, sizeof id, "r%dm%02d", row, i);
        add(id, smallsize);
    }
    std::snprintf(id, sizeof id, "r%dbig", row);
    add(id, bigsize);
    return q;
}

// The BDAT line of a small message's only chunk, and the chunk's size.
std::string smallend(const queued& m, std::size_t& size) {
    size = crlf(storedtext(m)).size();
    return "BDAT " + std::to_string(size) + " LAST\r\n";
}

// The sizes of a message's chunks, as mailput cuts them: whole lines while they fit in 64 KiB.
std::vector<std::size_t> chunksizes(const queued& m) {
    std::vector<std::size_t> out;
    std::size_t len = 0;
    for (const std::string& l : m.lines) {
        if (len + l.size() + 2 > 64 * 1024) {
            out.push_back(len);
            len = 0;
        }
        len += l.size() + 2;
    }
    out.push_back(len);
    return out;
}

void writetree(const tmptree& t, int port) {
    cfgfields f;
    f.smtphost = "127.0.0.1:" + std::to_string(port);
    f.smtphello = "client.test";
    f.smtpfiles = t.at("q");
    f.smtpret = "sender@client.test";
    writepopcfg(t, f);
    t.write("WATTCP.CFG", "SOCKDELAY=30\n");
    t.write("MAILOPT.CFG", "SMTP.EHLO = on\n", 0600);
}

// How many times each id has been stored so far, once the store has stood still for stablems.
std::map<std::string, int> storedids(smtpserver& srv) {
    int n = -1;
    for (int i = 0; i < runms / stablems && srv.count() != n; ++i) {
        n = srv.count();
        usleep(stablems * 1000);
    }
    std::map<std::string, int> ids;
    for (const std::string& msg : srv.messages()) ++ids[qmidof("\n" + msg)];
    return ids;
}

enum class killat {
    onhold,   // as soon as the hold is reached
    stalled,  // once mailput has sent all it will while the hold lasts
};

struct row {
    const char* what;
    holdpoint hold;
    killat when;
};

}  // namespace

TEST(putinterrupt, nonelostatmostfivetwice) {
    QM_NEEDSERVER(smtpserver::available(), "Postfix");
    smtpserver srv;
    ASSERT_TRUE(srv.start()) << srv.error;
    std::size_t chunk = 0;
    const std::string end = smallend(makequeue(0).at("r0m00"), chunk);
    auto after = [&](int k) { return holdpoint{way::up, end, k, way::up, chunk}; };
    const std::vector<std::size_t> big = chunksizes(makequeue(0).at("r0big"));
    ASSERT_GE(big.size(), 3u);
    const std::string bigpart = "BDAT " + std::to_string(big[1]) + "\r\n";
    const row rows[] = {
        {"before the first message", {way::up, "MAIL FROM", 1, way::up, 0}, killat::onhold},
        {"after the 1st message end has gone", after(1), killat::onhold},
        {"after the 4th message end has gone", after(4), killat::onhold},
        {"after the 9th message end has gone", after(9), killat::onhold},
        {"after the 12th small message's end has gone", after(smallcount), killat::onhold},
        {"in the middle of the large message's second chunk",
         {way::up, bigpart, 1, way::up, 1000},
         killat::onhold},
        {"while every reply after the 3rd message end is held",
         {way::up, end, 3, way::down, 0},
         killat::stalled},
        {"while QUIT is held", {way::up, "QUIT", 1, way::up, 0}, killat::onhold},
    };
    int total = 0, rowno = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ++rowno;
        const std::map<std::string, queued> queue = makequeue(rowno);
        delayproxy px(srv.port, 0);
        ASSERT_NE(px.port(), 0);
        tmptree t;
        t.mkdir("q");
        writetree(t, px.port());
        for (const auto& [id, m] : queue) t.write("q/" + id + ".SMT", queuebytes(m, "\n"));

        px.hold(r.hold);
        {
            termrun run(progopts(t, "mailput"));
            ASSERT_TRUE(px.waithold(holdms)) << end << "\n"
                                             << (px.conns().empty() ? "" : px.conns()[0].up.substr(0, 600));
            if (r.when == killat::stalled) {
                // What goes up while the replies are held: mailput stops at its bound of ends.
                std::size_t sent = 0;
                for (int i = 0; i < holdms / stablems; ++i) {
                    std::vector<proxied> c = px.conns();
                    std::size_t now = c.empty() ? 0 : c[0].upin;
                    if (now == sent && i > 0) break;
                    sent = now;
                    run.settle(stablems);
                }
            }

            kill(run.pid(), SIGKILL);
            EXPECT_EQ(run.waitexit(10000), 128 + SIGKILL);
            px.drop();
        }
        // What Postfix took from the killed run, against what is still queued.
        std::map<std::string, int> first = storedids(srv);
        std::vector<std::string> left = t.mailfiles("q");
        int twice = 0;
        for (const auto& [id, m] : queue) {
            bool queued = std::find(left.begin(), left.end(), id + ".SMT") != left.end();
            EXPECT_TRUE(queued || first.count(id)) << id << " lost";
            twice += queued && first.count(id);
        }
        // The next run, straight to the server, delivers the rest.
        if (!left.empty()) {
            writetree(t, srv.port);
            termrun again(progopts(t, "mailput"));
            ASSERT_TRUE(again.waittext("DONE!!!", runms)) << again.screen() << srv.log();
            EXPECT_EQ(again.waitexit(10000), 0);
            EXPECT_TRUE(t.mailfiles("q").empty());
        }
        std::map<std::string, int> all = left.empty() ? first : storedids(srv);
        int copies = 0;
        for (const auto& [id, m] : queue) {
            EXPECT_GE(all[id], 1) << id << " lost";
            copies += all[id];
        }
        EXPECT_EQ(copies - static_cast<int>(queue.size()), twice);
        EXPECT_LE(twice, duplicatesmax);
        std::printf("[ kill point ] %s: %d delivered twice\n", r.what, twice);
        total += twice;
    }
    // One a point on average: a point after a message end has gone costs that message by its
    // nature (the server has it whole, its reply has not come), the QUIT point the last message,
    // which waits for QUIT's "221"; one more for the run, since a server's slow first reply may
    // let a second end go early once.
    EXPECT_LE(total, static_cast<int>(std::size(rows)) + 1) << "more than one duplicate a point on average";
}
