// SPDX-License-Identifier: MIT
// mailget after a power cut at any point of a fetch: one fetch of 50 messages of 400 KB (three
// flush groups) is recorded through the seam, the message directory is rebuilt as a disk could
// hold it after a cut right after each call that writes, flushes, names or deletes (crashsim.h,
// both models), and the next mailget runs against the mailbox as the server kept it: the DELE
// commands count only when QUIT went out before the cut. After it, every message is on the server
// or stored whole, no temporary file is left, and in the extended dialogue at most one message is
// stored twice. The plain dialogue has no journal: a cut may bring back the whole session there,
// as a kill does, but nothing may be lost or damaged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "crashsim.h"
#include "faultsrv.h"
#include "journal.h"

namespace {

constexpr int msgcount = 50;
constexpr std::size_t msgsize = 400 * 1024;

std::vector<std::string> mailbox() {
    std::vector<std::string> msgs;
    for (int n = 0; n < msgcount; ++n) {
        std::string m = "Subject: message " + std::to_string(n) + "\r\n\r\n";
        std::string line =
            "." + std::string(70, static_cast<char>('a' + n % 26)) + std::to_string(n) + "\r\n";
        while (m.size() < msgsize) m += line;
        msgs.push_back(std::move(m));
    }
    return msgs;
}

enum class dialogue { plain, pipelined, sequential };

const char* dialoguename(dialogue d) {
    switch (d) {
    case dialogue::plain: return "plain";
    case dialogue::pipelined: return "pipelined";
    case dialogue::sequential: return "sequential";
    }
    return "";
}

void PrintTo(dialogue d, std::ostream* os) { *os << dialoguename(d); }

// What the next run left: messages lost, files that are no whole message or are temporary, and
// messages stored more than once.
struct verdict {
    int lost = 0;
    int damaged = 0;
    int leftover = 0;
    int twice = 0;
    std::string first;  // the first fault, named
};

verdict judge(const rig::getscene& s) {
    verdict v;
    std::vector<int> copies(s.box.msgs.size(), 0);
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < s.box.msgs.size(); ++i) index[s.box.msgs[i]] = i;
    for (const auto& [name, bytes] : rig::files(s.maildir)) {
        if (name == jnlname) continue;
        if (name[0] == '.') {
            ++v.leftover;
            if (v.first.empty()) v.first = "left behind: " + name;
            continue;
        }
        auto at = index.find(bytes);
        if (!rig::endswith(name, ".POP") || at == index.end()) {
            ++v.damaged;
            if (v.first.empty()) v.first = name + " is not a whole message";
            continue;
        }
        ++copies[at->second];
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (copies[i] == 0 && s.box.gone[i]) {
            ++v.lost;
            if (v.first.empty()) v.first = "message " + std::to_string(i) + " lost";
        }
        if (copies[i] > 1) v.twice += copies[i] - 1;
    }
    return v;
}

std::string basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether every name a message file was given had its journal entry written and the journal
// flushed (with every line written before) ahead of that rename; the first that had not, named.
::testing::AssertionResult entriesahead(const rig::runout& r) {
    std::size_t wrote = 0, flushed = 0;        // 1 + the index of the call, 0: none yet
    std::map<std::string, std::size_t> entry;  // a name to 1 + its entry's write
    for (std::size_t i = 0; i < r.calls.size(); ++i) {
        const auto& c = r.calls[i];
        bool jnl = basename(c.path) == jnlname;
        if (jnl && c.name == "write" && c.result > 0) {
            wrote = i + 1;
            for (const std::string& line : rig::split(c.data, '\n')) {
                auto f = rig::split(line + ' ', ' ');  // E run account uid name size sum check
                if (f.size() == 8 && f[0] == "E") entry[f[4]] = i + 1;
            }
        }
        if (jnl && c.name == "fdatasync" && c.result == 0) flushed = i + 1;
        if ((c.name == "renameat2" || c.name == "link") && c.result == 0 && rig::endswith(c.to, ".POP")) {
            auto e = entry.find(basename(c.to));
            if (e == entry.end() || flushed < e->second || flushed < wrote)
                return ::testing::AssertionFailure()
                       << basename(c.to) << " named at call " << i << " before its entry was flushed";
        }
    }
    return ::testing::AssertionSuccess();
}

struct tally {
    std::size_t cuts = 0;  // cut points, each in both models
    // By model (strict, inorder):
    int runs[2] = {};       // next runs made: one for each distinct image and server state
    int faulty[2] = {};     // runs that lost, damaged or left something
    int overtwice[2] = {};  // runs that stored more than one message twice
    int mosttwice[2] = {};
    std::string first;
};

// Records one fetch, then runs the next one after every cut point in both models.
tally replay(dialogue d) {
    bool piped = d == dialogue::pipelined, journal = d != dialogue::plain;
    rig::getscene s(mailbox(), piped, journal);
    crash::files before = crash::ondisk(s.maildir);
    rig::runout rec = s.run();
    EXPECT_TRUE(WIFEXITED(rec.status)) << rec.status;
    EXPECT_EQ(s.box.waiting(), 0) << "the recorded fetch did not take every message";
    if (journal) {
        EXPECT_TRUE(entriesahead(rec));
    }
    std::vector<bool> taken = s.box.gone;
    std::string wire = rig::wire(rec);
    std::size_t quitat = wire.find("QUIT\r\n");
    std::size_t quit = quitat == std::string::npos ? rec.calls.size() : rig::sendof(rec, quitat);

    tally t;
    std::set<std::string> seen[2];  // by model: the same files in both are run once for each
    t.cuts = crash::eachcut(rec.calls, {s.maildir}, before, [&](const crash::image& im) {
        bool quitgone = im.at >= quit;  // the server has QUIT, and deletes what DELE marked
        int m = im.m == crash::model::inorder;
        if (!seen[m].insert(im.key() + (quitgone ? "q" : "-")).second) return;
        im.lay(s.maildir);
        s.box.gone = quitgone ? taken : std::vector<bool>(taken.size(), false);
        rig::runout next = s.run(false);
        verdict v = judge(s);
        ++t.runs[m];
        if (!WIFEXITED(next.status)) v.first = "the next run ended by signal " + std::to_string(next.status);
        bool bad = v.lost || v.damaged || v.leftover || !WIFEXITED(next.status);
        bool toomany = d != dialogue::plain && v.twice > 1;
        t.mosttwice[m] = std::max(t.mosttwice[m], v.twice);
        t.faulty[m] += bad ? 1 : 0;
        t.overtwice[m] += toomany ? 1 : 0;
        if ((bad || toomany) && t.first.empty()) {
            const auto& c = rec.calls[im.at];
            t.first = std::string(crash::modelname(im.m)) + " cut after call " + std::to_string(im.at) +
                      " (" + c.name + " " + c.path + (c.to.empty() ? "" : " -> " + c.to) +
                      "): " + (bad ? v.first : std::to_string(v.twice) + " stored twice");
        }
    });
    for (int m = 0; m < 2; ++m)
        std::printf(
            "%s, %s: %zu calls, %zu cut points, %d next runs, %d faulty, %d with more than one "
            "stored twice, at most %d twice\n",
            dialoguename(d), m ? "inorder" : "strict", rec.calls.size(), t.cuts, t.runs[m], t.faulty[m],
            t.overtwice[m], t.mosttwice[m]);
    return t;
}

class crashget : public ::testing::TestWithParam<dialogue> {};

TEST_P(crashget, everycutkeepsthepromise) {
    tally t = replay(GetParam());
    EXPECT_GT(t.cuts, std::size_t{3 * msgcount});
    EXPECT_EQ(t.faulty[0] + t.faulty[1], 0) << t.first;
    EXPECT_EQ(t.overtwice[0] + t.overtwice[1], 0) << t.first;
}

INSTANTIATE_TEST_SUITE_P(dialogues, crashget,
                         ::testing::Values(dialogue::plain, dialogue::pipelined, dialogue::sequential),
                         [](const auto& p) { return std::string(dialoguename(p.param)); });

// ---- a file that cannot get the name its entry gave ----

int renames = 0;  // renames of message files tried so far
int failat = 0;   // the one that fails
int failerr = 0;  // and how

std::size_t popfiles(const rig::getscene& s) {
    std::size_t n = 0;
    for (const auto& f : rig::files(s.maildir)) n += rig::endswith(f.first, ".POP");
    return n;
}

int renamefault(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
    if (rig::endswith(from, ".POP.tmp") && ++renames == failat) {
        errno = failerr;
        return -1;
    }
    return sysreal().renameat2(fromdir, from, todir, to, flags);
}

// A name taken meanwhile (the first rename finds it there) is drawn again, and the entry for the
// new name is flushed before the rename to it; a file that cannot be named (the second fails) has
// its entry vouched for by no checkpoint, so that the next run stores it rather than take it for
// stored. Each in both dialogues with the journal, the server refusing QUIT so that the journal
// stays for the next run: every message ends stored once.
TEST(crashget, filesthatcannotgettheirname) {
    struct row {
        const char* what;
        int at, err;
        std::size_t firstrun;  // messages the faulty run stores
    };
    const row rows[] = {{"the name is taken meanwhile", 1, EEXIST, 3}, {"the rename fails", 2, EIO, 1}};
    for (bool piped : {false, true})
        for (const row& w : rows) {
            SCOPED_TRACE(std::string(w.what) + (piped ? ", pipelined" : ", one command at a time"));
            rig::getscene s(rig::threemessages(), piped, true);
            renames = 0;
            failat = w.at;
            failerr = w.err;
            rig::inner.renameat2 = renamefault;
            s.box.quitrefused = true;  // the journal outlives the run, as after a kill
            rig::runout r = s.run();
            rig::inner = sysreal();
            s.box.quitrefused = false;
            EXPECT_TRUE(entriesahead(r));
            EXPECT_EQ(popfiles(s), w.firstrun);
            (void)s.run();
            EXPECT_EQ(s.box.waiting(), 0);
            verdict v = judge(s);
            EXPECT_EQ(v.lost + v.damaged + v.leftover + v.twice, 0) << v.first;
            EXPECT_EQ(popfiles(s), s.box.msgs.size());
        }
}

}  // namespace
