// SPDX-License-Identifier: MIT
// mailput's queue under power cuts. One run of a queue of 50 files is recorded in each dialogue;
// after every call that writes, flushes, names or deletes (and every send), in both models of what
// a disk keeps, the queue directory is rebuilt as the cut leaves it and the next run delivers it to
// a server that records what it accepts. The server is taken to have every message whose end went
// out before the cut. Then no message may be lost (accepted before the cut, accepted by the next
// run, or still queued whole), none may reach the server damaged, nothing but the queue and its
// lock may be left, and no more than delsyncmax files besides the message ends in flight may go
// twice.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crashsim.h"
#include "faultsrv.h"
#include "retmail.h"
#include "scriptsrv.h"
#include "smtpsrv.h"

namespace {

constexpr int queuesize = 50;
constexpr int faultsshown = 5;  // the failing cuts named in full; the rest are counted

struct dialogue {
    const char* name;
    const char* mailopt;  // MAILOPT.CFG, empty for none
    bool pipelining;      // the server's EHLO offers PIPELINING
    bool chunking;        // and CHUNKING
    // Message ends that the server may have taken while their files are still queued: the one
    // whose reply is awaited; pipelined, at most four awaiting theirs and one accepted whose
    // acceptance is not yet known to be its own.
    std::size_t inflight;
};

const dialogue dialogues[] = {
    {"HELO, one command at a time", "", false, false, 1},
    {"EHLO, pipelined with DATA", "SMTP.EHLO = on\n", true, false, 5},
    {"EHLO, pipelined with BDAT", "SMTP.EHLO = on\n", true, true, 5},
};

// An SMTP server that accepts everything (the one server, its replies all "2xx" or "354") and
// records each message it accepted with where its end fell in the connection's bytes; its EHLO
// offers what the dialogue asks for.
struct acceptbox {
    bool pipelining = false;
    bool chunking = false;
    std::mutex mu;
    std::vector<smtptaken> got;
    std::string end;  // "quit", "reset" or "eof"

    void serve(srvconn& c) {
        std::vector<smtptaken> mine;
        bool quit = false;
        smtpscript p;
        p.greeting = "220 hi";
        p.ehlo = std::string("250-hi\r\n") + (pipelining ? "250-PIPELINING\r\n" : "") +
                 (chunking ? "250-CHUNKING\r\n" : "") + "250 ok";
        p.unknown = "250 ok";
        p.linems = rig::srvwaitms;
        p.before = [&quit](const std::string& w) { quit = quit || w == "QUIT"; };
        p.accepted = [&mine](const smtptaken& m) { mine.push_back(m); };
        smtpserve(p)(c);
        std::lock_guard<std::mutex> g(mu);
        got = std::move(mine);
        end = quit ? "quit" : c.wasreset() ? "reset" : "eof";
    }
};

// The subject that names a message: "m07" from its first line "Subject: m07".
std::string subjectof(const std::string& text) {
    std::size_t nl = text.find("\r\n");
    return text.substr(9, nl == std::string::npos ? std::string::npos : nl - 9);
}

// The queue of one dialogue: 50 files of 1 to 3 KB, each with a line that goes dot-stuffed.
struct putqueue {
    tmptree t;
    std::string dir;
    crash::files before;                       // the queued files by full path
    std::map<std::string, std::string> texts;  // by subject: the text the server must receive

    explicit putqueue(const dialogue& d) {
        if (*d.mailopt) t.write("MAILOPT.CFG", d.mailopt, 0600);
        t.mkdir("out");
        dir = rig::canonical(t.at("out"));
        for (int i = 0; i < queuesize; ++i) {
            char subject[8];
            std::snprintf(subject, sizeof subject, "m%02d", i);
            std::string text = std::string("Subject: ") + subject + "\r\n\r\n.a stuffed line\r\n";
            for (int n = 0; n < 12 + i % 25; ++n)
                text += std::string(subject) + " line " + std::to_string(n) + std::string(60, 'x') + "\r\n";
            texts[subject] = text;
            std::string path = dir + "/" + subject + ".SMT";
            before[path] = "rcpt@test\r\nunused\r\n" + text;
            t.write("out/" + std::string(subject) + ".SMT", before[path]);
        }
        writestack(t);
    }

    // One run of mailput in a child against box.
    rig::runout run(acceptbox& box) {
        scriptsrv srv{[&box](srvconn& c) { box.serve(c); }};
        cfgfields f;
        f.smtphost = srv.hostport();
        f.smtpfiles = dir;
        writepopcfg(t, f);
        rig::runout r = rig::runwith(t, [](config& cfg) {
            static netsess sess;
            startnet(sess);
            putrun(sess, cfg);
        });
        (void)srv.done(rig::srvwaitms);
        return r;
    }
};

// What the run after a cut did: the messages it delivered and the files it left.
struct nextrun {
    std::vector<smtptaken> got;
    std::string end;
    std::map<std::string, std::string> left;  // by name, the run lock aside
};

struct tally {
    std::size_t cuts = 0, runs = 0, faults = 0;
    std::size_t worst[2] = {0, 0};  // the most delivered twice after one cut, by model
};

// The checks of one cut: sent holds the subjects whose end went out before it.
void judgecut(const putqueue& q, const dialogue& d, const crash::image& im, const std::set<std::string>& sent,
              const nextrun& n, tally& tl) {
    std::vector<std::string> wrong;
    std::set<std::string> again, twice;
    for (const smtptaken& m : n.got) {
        std::string s = subjectof(m.text);
        auto want = q.texts.find(s);
        if (want == q.texts.end() || want->second != m.text) wrong.push_back("damaged: " + s);
        if (!again.insert(s).second) wrong.push_back("delivered twice by the next run: " + s);
        if (sent.count(s)) twice.insert(s);
    }
    for (const auto& [s, text] : q.texts) {
        auto left = n.left.find(s + ".SMT");
        bool queued = left != n.left.end() && left->second == q.before.at(q.dir + "/" + s + ".SMT");
        if (!sent.count(s) && !again.count(s) && !queued) wrong.push_back("lost: " + s);
    }
    for (const auto& [name, bytes] : n.left)
        if (!name.ends_with(".SMT") || !q.texts.count(name.substr(0, name.size() - 4)))
            wrong.push_back("left behind: " + name);
    if (n.end != "quit") wrong.push_back("the next run ended with " + n.end);
    if (twice.size() > delsyncmax + d.inflight)
        wrong.push_back(std::to_string(twice.size()) + " delivered twice");
    std::size_t& worst = tl.worst[im.m == crash::model::inorder];
    if (twice.size() > worst) worst = twice.size();
    if (wrong.empty()) return;
    if (tl.faults++ >= faultsshown) return;
    std::string all;
    for (const auto& w : wrong) all += "\n  " + w;
    ADD_FAILURE() << d.name << ", " << crash::modelname(im.m) << ", cut after call " << im.at << ":" << all;
}

TEST(crashput, everycutinbothmodels) {
    for (const dialogue& d : dialogues) {
        SCOPED_TRACE(d.name);
        putqueue q(d);
        acceptbox first;
        first.pipelining = d.pipelining;
        first.chunking = d.chunking;
        rig::runout r = q.run(first);
        ASSERT_EQ(first.got.size(), static_cast<std::size_t>(queuesize));
        ASSERT_EQ(first.end, "quit");
        ASSERT_TRUE(rig::files(q.dir).empty());

        // The call through which each message's end went out.
        std::map<std::string, std::size_t> endcall;
        for (const smtptaken& m : first.got) endcall[subjectof(m.text)] = rig::sendof(r, m.end - 1);

        tally tl;
        std::map<std::string, nextrun> seen;  // by the image's key: equal images run once
        std::string lastkey[2];               // the last cut's, by model: the run was over
        tl.cuts = crash::eachcut(r.calls, {q.dir}, q.before, [&](const crash::image& im) {
            auto [it, fresh] = seen.try_emplace(im.key());
            if (fresh) {
                im.lay(q.dir);
                acceptbox next;
                next.pipelining = d.pipelining;
                next.chunking = d.chunking;
                (void)q.run(next);
                it->second.got = next.got;
                it->second.end = next.end;
                it->second.left = rig::files(q.dir);
                ++tl.runs;
            }
            lastkey[im.m == crash::model::inorder] = im.key();
            std::set<std::string> sent;
            for (const auto& [s, call] : endcall)
                if (call <= im.at) sent.insert(s);
            judgecut(q, d, im, sent, it->second, tl);
        });
        EXPECT_EQ(tl.faults, 0u);
        // A cut once the run is through brings nothing back, whatever the count of removals.
        for (const auto& k : lastkey) EXPECT_TRUE(seen[k].got.empty()) << seen[k].got.size() << " sent again";
        std::printf(
            "%s: %zu cuts, %zu runs after them; delivered twice at most %zu (strict), %zu (inorder)\n",
            d.name, tl.cuts, tl.runs, tl.worst[0], tl.worst[1]);
    }
}

}  // namespace
