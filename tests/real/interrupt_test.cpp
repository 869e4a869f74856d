// SPDX-License-Identifier: MIT
// mailget interrupted against a private Dovecot, through the delaying proxy that stops the
// dialogue at a chosen place: killed (SIGKILL) or broken off (SIGINT, the break key) in the middle
// of a message, while a DELE is held, while QUIT is held. Dovecot forgets every DELE of a session
// that never reached QUIT; with the fetch journal (POP3.CAPA on, Dovecot offers UIDL) the next run
// must still end with every message stored and at most one of them stored twice. The power
// failure is simulated after a kill by cutting short the files that the journal lists after its
// last checkpoint: their sums no longer match, and those messages are fetched again.
//
// Every assertion is about files and duplicates, not about the exact dialogue, so that the rows
// hold for a pipelined dialogue as well (Dovecot offers PIPELINING).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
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
constexpr int msgcount = 4;
constexpr std::size_t msgsize = 40000;  // bytes of each message, so that half of one is a place

std::vector<std::string> sources() {
    std::vector<std::string> out;
    for (int m = 1; m <= msgcount; ++m) {
        std::string s =
            "From: m" + std::to_string(m) + "@test\nSubject: message " + std::to_string(m) + "\n\n";
        for (int i = 0; s.size() < msgsize; ++i)
            s += "line " + std::to_string(i) + " of message " + std::to_string(m) + std::string(50, 'a' + m) +
                 "\n";
        out.push_back(s);
    }
    return out;
}

// The .POP files of the mail directory (name to contents); anything else found goes to others.
std::map<std::string, std::string> popfiles(const tmptree& t, std::vector<std::string>& others) {
    std::map<std::string, std::string> out;
    for (const std::string& n : t.mailfiles("in")) {
        if (n.size() == 12 && n.substr(8) == ".POP") out[n] = t.read("in/" + n);
        else others.push_back(n);
    }
    return out;
}

// The names of the files the journal lists after its last checkpoint ("E" lines behind the last
// "C" line): what a power failure could take away.
std::vector<std::string> afterlastmark(const std::string& jnl) {
    std::vector<std::string> names;
    std::size_t at = 0;
    for (std::size_t nl; (nl = jnl.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = jnl.substr(at, nl - at);
        if (line.rfind("C ", 0) == 0) names.clear();
        if (line.rfind("E ", 0) != 0) continue;
        std::vector<std::string> f;
        for (std::size_t from = 0, sp;; from = sp + 1) {
            sp = line.find(' ', from);
            f.push_back(line.substr(from, sp - from));
            if (sp == std::string::npos) break;
        }
        if (f.size() == 8) names.push_back(f[4]);
    }
    return names;
}

enum class stopby { kill, brk };
enum class after { nothing, powerfail };

struct row {
    const char* what;
    holdpoint hold;
    stopby how;
    after then;
};

// Half of message k on its way to the client (found by its own bytes, however many RETRs went
// out before it); the k-th DELE held before it reaches the server; QUIT held.
holdpoint halfmsg(int k) {
    return {way::down, "Subject: message " + std::to_string(k) + "\r\n", 1, way::down, msgsize / 2};
}
holdpoint heldcmd(const char* word, int k) { return {way::up, word, k, way::up, 0}; }

}  // namespace

TEST(interrupt, everymessagestoredatmostoneduplicate) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    const row rows[] = {
        {"killed in the middle of message 2", halfmsg(2), stopby::kill, after::nothing},
        {"killed while DELE 2 is held", heldcmd("DELE", 2), stopby::kill, after::nothing},
        {"killed while QUIT is held", heldcmd("QUIT", 1), stopby::kill, after::nothing},
        {"broken off in the middle of message 3", halfmsg(3), stopby::brk, after::nothing},
        {"broken off while DELE 3 is held", heldcmd("DELE", 3), stopby::brk, after::nothing},
        {"broken off while QUIT is held", heldcmd("QUIT", 1), stopby::brk, after::nothing},
        // Once the first stored files are journaled: the power fails before the last checkpoint
        // reached the disk, and takes with it the data of the files journaled after the one
        // before (a dialogue that flushes its files only before QUIT has no checkpoint yet).
        {"killed while DELE 1 is held, then a power failure", heldcmd("DELE", 1), stopby::kill,
         after::powerfail},
    };
    const std::vector<std::string> src = sources();
    std::vector<std::string> want;
    for (const std::string& m : src) want.push_back(crlf(m));

    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        popserver srv;
        ASSERT_TRUE(srv.start("joe", "pop pass")) << srv.error;
        for (const std::string& m : src) srv.add(m);
        delayproxy px(srv.port, 0);
        ASSERT_NE(px.port(), 0);

        tmptree tree;
        writegettree(tree, px.hostport(), true);

        px.hold(r.hold);
        {
            termrun t(progopts(tree, "mailget"));
            ASSERT_TRUE(px.waithold(holdms)) << t.screen() << srv.log();
            kill(t.pid(), r.how == stopby::kill ? SIGKILL : SIGINT);
            EXPECT_EQ(t.waitexit(10000), r.how == stopby::kill ? 128 + SIGKILL : 0) << t.screen();
            px.drop();  // Dovecot sees the connection end without QUIT
        }
        ASSERT_EQ(srv.remaining(), msgcount) << "nothing deleted without QUIT";

        std::vector<std::string> cut;
        if (r.then == after::powerfail) {
            std::string jnl = tree.read("in/.mailget.jnl");
            ASSERT_NE(jnl.find("E "), std::string::npos) << "nothing journaled";
            std::size_t mark = jnl.rfind("\nC ");
            if (mark != std::string::npos) {
                jnl.erase(mark + 1, jnl.find('\n', mark + 1) - mark);
                tree.write("in/.mailget.jnl", jnl, 0600);
            }
            cut = afterlastmark(jnl);
            ASSERT_FALSE(cut.empty()) << jnl;
            for (const std::string& n : cut) {
                std::string whole = tree.read("in/" + n);
                ASSERT_FALSE(whole.empty()) << n;
                ASSERT_EQ(truncate(tree.at("in/" + n).c_str(), static_cast<off_t>(whole.size() / 2)), 0) << n;
            }
        }

        termrun t(progopts(tree, "mailget"));
        ASSERT_TRUE(t.waitat(10, 19, "  DONE!!!", runms)) << t.screen() << srv.log();
        EXPECT_EQ(t.waitexit(5000), 0);
        EXPECT_EQ(srv.remaining(), 0) << srv.log();

        std::vector<std::string> others;
        std::map<std::string, std::string> files = popfiles(tree, others);
        EXPECT_TRUE(others.empty()) << others.front();
        int copies = 0, broken = 0;
        for (const std::string& m : want) {
            int n = 0;
            for (const auto& [name, bytes] : files) n += bytes == m;
            EXPECT_GE(n, 1) << "a message is lost";
            copies += n;
        }
        for (const auto& [name, bytes] : files)
            broken += std::find(want.begin(), want.end(), bytes) == want.end();
        EXPECT_LE(copies - msgcount, 1) << "stored twice";
        EXPECT_EQ(broken, static_cast<int>(cut.size())) << "only the files cut short are not whole";
    }
}
