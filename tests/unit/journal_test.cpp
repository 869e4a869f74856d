// SPDX-License-Identifier: MIT
// The fetch journal: its lines and their checks, what a later run counts as stored (before and
// after a checkpoint, file there or not), accounts side by side, damage, and faults through the
// seam, after which the next run must still read it sanely.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dropfile.h"
#include "journal.h"
#include "numtext.h"
#include "sysfault.h"
#include "tmptree.h"

namespace {

constexpr const char* jo = "jo smith@pop.example:110";  // an account with a byte written as %20

std::string hex8(std::uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

std::uint32_t sumof(std::string_view s) { return crc32c(crc32cstart, {s.data(), s.size()}); }

// A line as the journal seals it: its text, a space, the CRC-32C of the text, the line end.
std::string sealed(const std::string& text) { return text + " " + hex8(sumof(text)) + "\n"; }

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(s.substr(at, nl - at));
    return out;
}

std::string fdpath(int fd) {
    char link[64], buf[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool endswith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A popplace of its own; faults put into the seam's table are taken out again.
class jnltest : public ::testing::Test {
protected:
    void TearDown() override { systab() = sysreal(); }

    // Stores a message file and adds its entry, as a run does right after the rename.
    jnlput store(journal& j, const std::string& uid, const std::string& name, const std::string& bytes) {
        t.write(name, bytes, 0600);
        return jnladd(j, uid, name, bytes.size(), sumof(bytes));
    }
    jnlload open(journal& j, const char* who = jo) { return jnlopen(j, t.path().c_str(), who); }
    std::string jnl() const { return t.read(jnlname); }
    int modeof(std::string_view rel) const {
        struct stat st;
        return stat(t.at(rel).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }

    tmptree t;
};

}  // namespace

TEST(crc32c, knownvalueandpieces) {
    EXPECT_EQ(sumof(""), 0u);
    EXPECT_EQ(sumof("123456789"), 0xe3069283u);  // CRC-32C's check value
    std::string all;
    for (int i = 0; i < 100; ++i) all += static_cast<char>(i * 37 + 200);
    std::uint32_t whole = sumof(all);
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        std::uint32_t a = crc32c(crc32cstart, {all.data(), cut});
        EXPECT_EQ(crc32c(a, {all.data() + cut, all.size() - cut}), whole) << cut;
    }
}

// The instruction and the tables agree on every length and alignment, and across pieces.
TEST(crc32c, instructionandtablesagree) {
    std::string all;
    for (int i = 0; i < 300; ++i) all += static_cast<char>(i * 131 + 7);
    for (std::size_t from = 0; from < 9; ++from)
        for (std::size_t len = 0; from + len <= all.size(); len += 7) {
            std::span<const char> b(all.data() + from, len);
            EXPECT_EQ(crc32c(crc32cstart, b), crc32ctables(crc32cstart, b)) << from << " " << len;
            EXPECT_EQ(crc32c(0x12345678u, b), crc32ctables(0x12345678u, b)) << from << " " << len;
        }
    EXPECT_EQ(crc32ctables(crc32cstart, {"123456789", 9}), 0xe3069283u);
}

TEST(uidl, idsandlistings) {
    struct idcase {
        std::string id;
        bool ok;
    };
    const idcase ids[] = {{"a", true},
                          {"!~", true},
                          {std::string(70, 'x'), true},
                          {"", false},
                          {std::string(71, 'x'), false},
                          {"a b", false},
                          {"a\x7f", false},
                          {"\t", false},
                          {std::string("a\0b", 3), false}};
    for (const idcase& c : ids) EXPECT_EQ(uidok(c.id), c.ok) << c.id;

    struct listing {
        std::size_t count;
        std::vector<std::string> lines;
        uidlres end;
    };
    const listing rows[] = {
        {0, {}, uidlres::ok},
        {2, {"2 bbb", "1 aaa"}, uidlres::ok},
        {1, {"1   aaa"}, uidlres::ok},
        {2, {"1 aaa", "2 aaa"}, uidlres::repeatedid},
        {2, {"1 aaa", "1 bbb"}, uidlres::repeatednumber},
        {2, {"1 aaa"}, uidlres::missing},
        {1, {"1 aaa", "2 bbb"}, uidlres::toomany},
        {2, {"1 aaa", "3 ccc"}, uidlres::badnumber},
        {1, {"0 aaa"}, uidlres::badnumber},
        {1, {"99999999999999999999999 aaa"}, uidlres::badnumber},
        {1, {"1 a b"}, uidlres::badid},
        {1, {"1 aaa "}, uidlres::badid},
        {1, {"1 " + std::string(71, 'x')}, uidlres::badid},
        {1, {"1"}, uidlres::badline},
        {1, {"1 "}, uidlres::badline},
        {1, {" 1 aaa"}, uidlres::badline},
        {1, {"x aaa"}, uidlres::badline},
        {2, {"1 a b", "2 bbb", "1 aaa"}, uidlres::badid},  // a failure stays
        {jnlentriesmax + 1, {}, uidlres::toobig},
    };
    for (const listing& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.lines));
        uidllist l;
        (void)uidlbegin(l, r.count);
        for (const auto& line : r.lines) (void)uidladd(l, line);
        EXPECT_EQ(uidlend(l), r.end);
    }
    uidllist l;
    ASSERT_EQ(uidlbegin(l, 2), uidlres::ok);
    ASSERT_EQ(uidladd(l, "2 two"), uidlres::ok);
    ASSERT_EQ(uidladd(l, "1 one"), uidlres::ok);
    ASSERT_EQ(uidlend(l), uidlres::ok);
    EXPECT_EQ(uidlof(l, 1), "one");
    EXPECT_EQ(uidlof(l, 2), "two");
    EXPECT_EQ(uidlof(l, 3), "");
}

TEST_F(jnltest, roundtripandlines) {
    journal j;
    ASSERT_EQ(open(j), jnlload::fresh);
    EXPECT_TRUE(j.writable);
    EXPECT_EQ(modeof(jnlname), 0600);
    EXPECT_EQ(jnlmark(j), jnlput::ok);  // nothing added: nothing written
    EXPECT_EQ(jnl(), "");
    ASSERT_EQ(store(j, "uid-1", "0000aaaa.POP", "one\r\n"), jnlput::ok);
    ASSERT_EQ(store(j, "uid-2", "0000bbbb.POP", "two\r\nlines\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(j), jnlput::ok);
    ASSERT_EQ(store(j, "uid-3", "0000cccc.POP", "three\r\n"), jnlput::ok);
    EXPECT_EQ(jnladd(j, "bad id", "0000dddd.POP", 1, 0), jnlput::refused);
    EXPECT_EQ(jnladd(j, "uid-4", "../x.POP", 1, 0), jnlput::refused);

    EXPECT_EQ(jnl(),
              sealed("E 1 jo%20smith@pop.example:110 uid-1 0000aaaa.POP 5 " + hex8(sumof("one\r\n"))) +
                  sealed("E 1 jo%20smith@pop.example:110 uid-2 0000bbbb.POP 12 " +
                         hex8(sumof("two\r\nlines\r\n"))) +
                  sealed("C 1") +
                  sealed("E 1 jo%20smith@pop.example:110 uid-3 0000cccc.POP 7 " + hex8(sumof("three\r\n"))));

    journal k;
    ASSERT_EQ(open(k), jnlload::loaded);
    EXPECT_EQ(k.run, 2u);
    EXPECT_EQ(jnlknown(k, "uid-1"), jnlfind::stored);
    EXPECT_EQ(jnlknown(k, "uid-2"), jnlfind::stored);
    EXPECT_EQ(jnlknown(k, "uid-3"), jnlfind::checked);
    EXPECT_EQ(jnlknown(k, "uid-4"), jnlfind::absent);
    ASSERT_EQ(store(k, "uid-4", "0000dddd.POP", "four\r\n"), jnlput::ok);
    EXPECT_EQ(lines(jnl()).back().substr(0, 4), "E 2 ");
}

// An entry followed by its run's checkpoint counts whatever became of its file; a later one only
// while its file is there with its size and sum.
TEST_F(jnltest, checkpointrule) {
    const std::string bytes = "Subject: x\r\n\r\nbody\r\n";
    struct damage {
        const char* what;
        std::string after;  // the file's bytes afterwards; empty: removed
        jnlfind later;      // the answer for an entry after the last checkpoint
    };
    const damage rows[] = {
        {"kept", bytes, jnlfind::checked},
        {"removed", "", jnlfind::differs},
        {"truncated", bytes.substr(0, 10), jnlfind::differs},
        {"grown", bytes + "x", jnlfind::differs},
        {"changed, same size", "Subject: y\r\n\r\nbody\r\n", jnlfind::differs},
    };
    for (const damage& d : rows) {
        for (bool marked : {true, false}) {
            SCOPED_TRACE(std::string(d.what) + (marked ? ", before the checkpoint" : ", after it"));
            tmptree here;
            journal j;
            ASSERT_EQ(jnlopen(j, here.path().c_str(), jo), jnlload::fresh);
            here.write("00001234.POP", bytes, 0600);
            ASSERT_EQ(jnladd(j, "m1", "00001234.POP", bytes.size(), sumof(bytes)), jnlput::ok);
            if (marked) {
                ASSERT_EQ(jnlmark(j), jnlput::ok);
            }
            if (d.after.empty()) {
                ASSERT_EQ(unlink(here.at("00001234.POP").c_str()), 0);
            } else {
                here.write("00001234.POP", d.after, 0600);
            }
            journal k;
            ASSERT_EQ(jnlopen(k, here.path().c_str(), jo), jnlload::loaded);
            EXPECT_EQ(jnlknown(k, "m1"), marked ? jnlfind::stored : d.later);
        }
    }
}

// A checkpoint speaks only for its own run: a later run's flush says nothing of the files of a run
// that was ended before its own, and a journal written afresh keeps each entry's standing.
TEST_F(jnltest, checkpointofanotherrunconfirmsnothing) {
    journal j;
    ASSERT_EQ(open(j), jnlload::fresh);
    ASSERT_EQ(store(j, "old", "00000001.POP", "old\r\n"), jnlput::ok);  // ended before its flush
    journal k;
    ASSERT_EQ(open(k), jnlload::loaded);
    ASSERT_EQ(store(k, "new", "00000002.POP", "new\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(k), jnlput::ok);
    ASSERT_EQ(unlink(t.at("00000001.POP").c_str()), 0);

    journal l;
    ASSERT_EQ(open(l, "other@pop.example"), jnlload::loaded);
    ASSERT_EQ(jnlforget(l), jnldrop::ok);  // written afresh, the other account's entries kept
    journal m;
    ASSERT_EQ(open(m), jnlload::loaded);
    EXPECT_EQ(m.run, 3u);
    EXPECT_EQ(jnlknown(m, "old"), jnlfind::differs);
    EXPECT_EQ(jnlknown(m, "new"), jnlfind::stored);
}

TEST_F(jnltest, anentrymatchesonce) {
    journal j;
    ASSERT_EQ(open(j), jnlload::fresh);
    ASSERT_EQ(store(j, "twice", "00000001.POP", "a\r\n"), jnlput::ok);
    ASSERT_EQ(store(j, "once", "00000002.POP", "b\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(j), jnlput::ok);
    ASSERT_EQ(store(j, "twice", "00000003.POP", "c\r\n"), jnlput::ok);
    ASSERT_EQ(store(j, "later", "00000004.POP", "d\r\n"), jnlput::ok);
    journal k;
    ASSERT_EQ(open(k), jnlload::loaded);
    EXPECT_EQ(jnlknown(k, "twice"), jnlfind::stored);  // the checkpointed entry first
    EXPECT_EQ(jnlknown(k, "twice"), jnlfind::checked);
    EXPECT_EQ(jnlknown(k, "twice"), jnlfind::absent);
    EXPECT_EQ(jnlknown(k, "once"), jnlfind::stored);
    EXPECT_EQ(jnlknown(k, "once"), jnlfind::absent);
    EXPECT_EQ(jnlknown(k, "later"), jnlfind::checked);
    EXPECT_EQ(jnlknown(k, "later"), jnlfind::absent);
}

// Asked with a message's size and sum, only an entry of that content answers: another message
// under a reused id is never taken for stored, and of two entries under one id the one of the
// same content answers, whichever run left it; the others are not used up.
TEST_F(jnltest, onlythesamecontentanswers) {
    journal j;
    ASSERT_EQ(open(j), jnlload::fresh);
    ASSERT_EQ(store(j, "1", "00000001.POP", "one\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(j), jnlput::ok);
    ASSERT_EQ(store(j, "1", "00000002.POP", "uno\r\n"), jnlput::ok);  // after the checkpoint
    ASSERT_EQ(store(j, "2", "00000003.POP", "two\r\n"), jnlput::ok);
    auto body = [](std::string_view m) { return jnlbody{m.size(), sumof(m)}; };
    struct ask {
        const char* uid;
        std::string bytes;
        jnlfind found;
    };
    const ask rows[] = {
        {"2", "owt\r\n", jnlfind::differs},      // the same size, other bytes
        {"2", "two\r\n\r\n", jnlfind::differs},  // the same start, longer
        {"1", "uno\r\n", jnlfind::checked},      // the later entry, its file there
        {"1", "one\r\n", jnlfind::stored},       // the checkpointed one, not used up by the look-ups before
        {"1", "one\r\n", jnlfind::absent},       // every entry of the id used: none left
        {"2", "two\r\n", jnlfind::checked},      // not used up by the look-ups that differed
        {"3", "one\r\n", jnlfind::absent},
    };
    journal k;
    ASSERT_EQ(open(k), jnlload::loaded);
    for (const ask& a : rows)
        EXPECT_EQ(jnlknown(k, a.uid, body(a.bytes)), a.found) << a.uid << " " << a.bytes;
}

// Thousands of entries of two accounts, written in one order and asked for in another: each found
// once, under its own account only.
TEST_F(jnltest, manyentries) {
    constexpr int count = 3000;
    for (const char* who : {"a@x", "b@y"}) {
        journal j;
        ASSERT_NE(open(j, who), jnlload::lost);
        for (int i = 0; i < count; ++i) {
            char name[dropnamesize];
            std::snprintf(name, sizeof name, "%08x.POP", static_cast<unsigned>(i));
            ASSERT_EQ(jnladd(j, std::string(who).substr(0, 1) + std::to_string(i), name, 0, 0), jnlput::ok);
        }
        ASSERT_EQ(jnlmark(j), jnlput::ok);
    }
    journal k;
    ASSERT_EQ(open(k, "b@y"), jnlload::loaded);
    EXPECT_EQ(k.entries.size(), 2u * count);
    int found = 0;
    for (int i = count - 1; i >= 0; --i) {
        found += jnlknown(k, numtext("b", i)) == jnlfind::stored;
        found += jnlknown(k, numtext("b", i)) == jnlfind::stored;
        found += jnlknown(k, numtext("a", i)) != jnlfind::absent;
    }
    EXPECT_EQ(found, count);
}

TEST_F(jnltest, twoaccountsforgetone) {
    journal a;
    ASSERT_EQ(open(a, "a@x"), jnlload::fresh);
    ASSERT_EQ(store(a, "1", "0000a001.POP", "a1\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(a), jnlput::ok);
    ASSERT_EQ(store(a, "2", "0000a002.POP", "a2\r\n"), jnlput::ok);
    journal b;
    ASSERT_EQ(open(b, "b@y"), jnlload::loaded);
    EXPECT_EQ(jnlknown(b, "1"), jnlfind::absent);  // the same id of another account
    ASSERT_EQ(store(b, "1", "0000b001.POP", "b1\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(b), jnlput::ok);
    ASSERT_EQ(jnlforget(b), jnldrop::ok);
    EXPECT_EQ(jnladd(b, "3", "0000b003.POP", 1, 0), jnlput::off);  // the run has ended
    EXPECT_EQ(modeof(jnlname), 0600);
    EXPECT_FALSE(t.exists(jnlnewname));

    journal b2;
    ASSERT_EQ(open(b2, "b@y"), jnlload::loaded);
    EXPECT_EQ(jnlknown(b2, "1"), jnlfind::absent);
    journal a2;
    ASSERT_EQ(open(a2, "a@x"), jnlload::loaded);
    EXPECT_EQ(jnlknown(a2, "1"), jnlfind::stored);
    EXPECT_EQ(jnlknown(a2, "2"), jnlfind::checked);
    ASSERT_EQ(jnlforget(a2), jnldrop::ok);
    EXPECT_EQ(jnl(), "");
}

// The entry that answers a look-up is handed back (the pipelined and the sequential run journal it
// again); a forget that leaves no entry removes the journal, so that an orderly run leaves none.
TEST_F(jnltest, answeringentryandnoemptyjournal) {
    journal j;
    ASSERT_EQ(open(j), jnlload::fresh);
    ASSERT_EQ(store(j, "u1", "0000c001.POP", "one\r\n"), jnlput::ok);
    ASSERT_EQ(store(j, "u2", "0000c002.POP", "two\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(j), jnlput::ok);
    ASSERT_EQ(store(j, "u3", "0000c003.POP", "three\r\n"), jnlput::ok);
    journal k;
    ASSERT_EQ(open(k), jnlload::loaded);
    for (const char* uid : {"u1", "u3"}) {
        jnlentry hit;
        EXPECT_NE(jnlknown(k, uid, &hit), jnlfind::absent) << uid;
        EXPECT_STREQ(hit.uid, uid);
        EXPECT_STREQ(hit.name, uid[1] == '1' ? "0000c001.POP" : "0000c003.POP");
        EXPECT_EQ(hit.sum, sumof(uid[1] == '1' ? "one\r\n" : "three\r\n"));
        EXPECT_EQ(hit.size, uid[1] == '1' ? 5u : 7u);
    }
    ASSERT_EQ(jnlforget(k), jnldrop::ok);
    EXPECT_FALSE(t.exists(jnlname));
    EXPECT_FALSE(t.exists(jnlnewname));
}

// Any account of POP.CFG's field is held, each byte as it was; one that the field cannot hold leaves
// the run without a journal.
TEST_F(jnltest, accounts) {
    struct row {
        std::string who;
        jnlload load;
    };
    const row rows[] = {
        {"100%\xfc \x01@x", jnlload::fresh},
        {std::string(49, 'a'), jnlload::fresh},
        {"", jnlload::noaccount},
        {std::string(50, 'a'), jnlload::noaccount},
        {std::string("a\0b", 3), jnlload::noaccount},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.who);
        tmptree here;
        journal j;
        ASSERT_EQ(jnlopen(j, here.path().c_str(), r.who), r.load);
        here.write("00000001.POP", "a\r\n", 0600);
        jnlput added = jnladd(j, "1", "00000001.POP", 3, sumof("a\r\n"));
        if (r.load == jnlload::noaccount) {
            EXPECT_EQ(added, jnlput::off);
            EXPECT_EQ(jnlmark(j), jnlput::off);
            EXPECT_EQ(jnlforget(j), jnldrop::off);
            EXPECT_FALSE(here.exists(jnlname));
            continue;
        }
        ASSERT_EQ(added, jnlput::ok);
        ASSERT_EQ(jnlmark(j), jnlput::ok);
        journal k;
        ASSERT_EQ(jnlopen(k, here.path().c_str(), r.who), jnlload::loaded);
        EXPECT_EQ(jnlknown(k, "1"), jnlfind::stored);
        journal other;
        ASSERT_EQ(jnlopen(other, here.path().c_str(), r.who.substr(1)), jnlload::loaded);
        EXPECT_EQ(jnlknown(other, "1"), jnlfind::absent);
    }
}

TEST_F(jnltest, tornlastlineleftout) {
    journal j;
    ASSERT_EQ(open(j), jnlload::fresh);
    ASSERT_EQ(store(j, "1", "00000001.POP", "one\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(j), jnlput::ok);
    const std::string whole = jnl();
    std::string cut = sealed("E 1 jo%20smith@pop.example:110 2 00000002.POP 5 " + hex8(sumof("two\r\n")));
    t.write(jnlname, whole + cut.substr(0, cut.size() - 1), 0600);  // the line end never came

    journal k;
    ASSERT_EQ(open(k), jnlload::torn);
    EXPECT_TRUE(k.writable);
    EXPECT_EQ(jnl(), whole);  // written again without it, so that the next line starts a line
    EXPECT_EQ(jnlknown(k, "1"), jnlfind::stored);
    EXPECT_EQ(jnlknown(k, "2"), jnlfind::absent);
    ASSERT_EQ(store(k, "3", "00000003.POP", "three\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(k), jnlput::ok);
    journal l;
    ASSERT_EQ(open(l), jnlload::loaded);
    EXPECT_EQ(jnlknown(l, "3"), jnlfind::stored);
}

TEST_F(jnltest, damagesetsaside) {
    const std::string good = sealed("E 1 a@x 1 00000001.POP 3 " + hex8(sumof("a\r\n"))) + sealed("C 1");
    const std::string tail = sealed("E 2 a@x 2 00000002.POP 3 " + hex8(sumof("b\r\n"))) + sealed("C 2");
    std::string flipped = sealed("E 1 a@x 9 00000009.POP 3 " + hex8(sumof("c\r\n")));
    flipped[8] = '8';
    const std::string rows[] = {
        flipped,                                            // a byte that its check does not match
        sealed("X 1"),                                      // a kind of line the journal has not
        sealed("E 1 a@x 9 ../etc.POP 3 00000000"),          // a name outside popplace
        sealed("E 1 a@x 9 00000009.POP 3 00000000 extra"),  // a field too many
        sealed("E 1 a@x 9 00000009.POP 3 00000000 x y"),    // ten fields: more than a line holds
        sealed("C 1 2 3 4 5 6 7 8 9 10 11"),                // and many more
        sealed("E 0 a@x 9 00000009.POP 3 00000000"),        // run 0
        sealed("E 1 a%0x 9 00000009.POP 3 00000000"),       // an account badly written
        sealed("E 1 a@x 9 00000009.POP -3 00000000"),       // a size that is no number
        sealed("C 1 2"),                                    // a checkpoint with more
        std::string(400, 'x') + "\n",                       // longer than any line
        "\n",                                               // an empty line
        "E 1 a@x 9 00000009.POP 3 00000000\n",              // no check at all
    };
    for (const std::string& bad : rows) {
        SCOPED_TRACE(bad);
        tmptree here;
        here.write(jnlname, good + bad + tail, 0600);
        journal j;
        ASSERT_EQ(jnlopen(j, here.path().c_str(), "a@x"), jnlload::setaside);
        EXPECT_EQ(here.read(jnlasidename), good + bad + tail);
        EXPECT_EQ(jnlknown(j, "1"), jnlfind::absent);  // the run goes on without its entries
        EXPECT_EQ(j.run, 1u);
        EXPECT_EQ(here.read(jnlname), "");
        EXPECT_TRUE(j.writable);
    }
}

// A journal that is not a plain file is not followed or read: a symbolic link is set aside as
// itself, and what it points to stays as it is.
TEST_F(jnltest, notaplainfilesetaside) {
    tmptree elsewhere;
    const std::string there =
        sealed("E 1 jo%20smith@pop.example:110 1 00000001.POP 0 00000000") + sealed("C 1");
    elsewhere.write("target", there, 0644);
    ASSERT_EQ(symlink(elsewhere.at("target").c_str(), t.at(jnlname).c_str()), 0);
    journal j;
    ASSERT_EQ(open(j), jnlload::setaside);
    struct stat st;
    ASSERT_EQ(lstat(t.at(jnlasidename).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(jnlknown(j, "1"), jnlfind::absent);
    ASSERT_EQ(store(j, "2", "00000002.POP", "two\r\n"), jnlput::ok);
    EXPECT_EQ(elsewhere.read("target"), there);
    EXPECT_EQ(modeof(jnlname), 0600);

    tmptree dir;
    dir.mkdir(jnlname);
    journal k;
    EXPECT_EQ(jnlopen(k, dir.path().c_str(), jo), jnlload::setaside);
}

// ---- faults through the seam ----

namespace {

std::string lockeddir;  // a directory whose entries cannot be made, changed or removed

int lockedopen(int dirfd, const char* path, int flags, mode_t mode) {
    if (std::string(path).starts_with(lockeddir) && (flags & (O_WRONLY | O_RDWR | O_CREAT))) {
        errno = EACCES;
        return -1;
    }
    return sysreal().openat(dirfd, path, flags, mode);
}
int lockedrename(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
    if (std::string(from).starts_with(lockeddir)) {
        errno = EACCES;
        return -1;
    }
    return sysreal().renameat2(fromdir, from, todir, to, flags);
}
int lockedunlink(const char* path) {
    if (std::string(path).starts_with(lockeddir)) {
        errno = EACCES;
        return -1;
    }
    return sysreal().unlink(path);
}

void lock(const std::string& dir) {
    lockeddir = dir + "/";
    systab().openat = lockedopen;
    systab().renameat2 = lockedrename;
    systab().unlink = lockedunlink;
}

bool isjournal(int fd) { return endswith(fdpath(fd), jnlname); }

int faileddatasync(int fd) {
    if (isjournal(fd)) {
        errno = EIO;
        return -1;
    }
    return sysreal().fdatasync(fd);
}

// The journal's next write takes half of its bytes and the one after that finds the disk full.
int writes = 0;
ssize_t fullhalfway(int fd, const void* b, std::size_t n) {
    if (isjournal(fd) && writes++ > 0) {
        errno = ENOSPC;
        return -1;
    }
    return sysreal().write(fd, b, isjournal(fd) ? n / 2 : n);
}

ssize_t shortwrites(int fd, const void* b, std::size_t n) {
    std::size_t most = 1 + static_cast<std::size_t>(writes++ % 7);
    return sysreal().write(fd, b, n < most ? n : most);
}

int failedfsyncnew(int fd) {
    if (endswith(fdpath(fd), jnlnewname)) {
        errno = EIO;
        return -1;
    }
    return sysreal().fsync(fd);
}

ssize_t failedread(int fd, void* b, std::size_t n) {
    if (isjournal(fd)) {
        errno = EIO;
        return -1;
    }
    return sysreal().read(fd, b, n);
}

}  // namespace

TEST_F(jnltest, unwritabledirectorygoeswithout) {
    {
        journal j;  // none there and none can be made
        lock(t.path());
        ASSERT_EQ(open(j), jnlload::fresh);
        EXPECT_FALSE(j.writable);
        EXPECT_EQ(jnlknown(j, "1"), jnlfind::absent);
        EXPECT_EQ(store(j, "1", "00000001.POP", "one\r\n"), jnlput::off);
        EXPECT_EQ(jnlmark(j), jnlput::off);
        EXPECT_NE(jnlforget(j), jnldrop::ok);
        EXPECT_FALSE(t.exists(jnlname));
        systab() = sysreal();
    }
    journal j;
    ASSERT_EQ(open(j), jnlload::fresh);
    ASSERT_EQ(store(j, "1", "00000001.POP", "one\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(j), jnlput::ok);
    const std::string before = jnl();

    lock(t.path());  // one there that can be read, not written
    journal k;
    ASSERT_EQ(open(k), jnlload::loaded);
    EXPECT_FALSE(k.writable);
    EXPECT_EQ(jnlknown(k, "1"), jnlfind::stored);
    EXPECT_EQ(store(k, "2", "00000002.POP", "two\r\n"), jnlput::off);
    EXPECT_EQ(jnlforget(k), jnldrop::failed);
    EXPECT_EQ(jnl(), before);

    t.write(jnlname, before + "damage\n", 0600);  // damaged, and it cannot be set aside
    journal l;
    ASSERT_EQ(open(l), jnlload::lost);
    EXPECT_EQ(jnlknown(l, "1"), jnlfind::absent);
    EXPECT_EQ(store(l, "3", "00000003.POP", "three\r\n"), jnlput::off);
    EXPECT_EQ(jnlforget(l), jnldrop::off);
    EXPECT_EQ(jnl(), before + "damage\n");
}

TEST_F(jnltest, failedflushesandwritesleaveareadablejournal) {
    journal j;
    ASSERT_EQ(open(j), jnlload::fresh);
    ASSERT_EQ(store(j, "1", "00000001.POP", "one\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(j), jnlput::ok);

    systab().fdatasync = faileddatasync;
    ASSERT_EQ(store(j, "2", "00000002.POP", "two\r\n"), jnlput::ok);
    EXPECT_EQ(jnlmark(j), jnlput::failed);
    EXPECT_EQ(store(j, "3", "00000003.POP", "three\r\n"), jnlput::off);  // no more for this run
    systab() = sysreal();
    journal k;
    ASSERT_EQ(open(k), jnlload::loaded);
    EXPECT_EQ(jnlknown(k, "1"), jnlfind::stored);
    EXPECT_EQ(jnlknown(k, "3"), jnlfind::absent);

    writes = 0;
    systab().write = fullhalfway;
    EXPECT_EQ(store(k, "4", "00000004.POP", "four\r\n"), jnlput::failed);
    EXPECT_EQ(store(k, "5", "00000005.POP", "five\r\n"), jnlput::off);
    EXPECT_EQ(jnlmark(k), jnlput::off);
    systab() = sysreal();
    journal l;
    ASSERT_EQ(open(l), jnlload::torn);
    EXPECT_EQ(jnlknown(l, "1"), jnlfind::stored);
    EXPECT_EQ(jnlknown(l, "4"), jnlfind::absent);

    writes = 0;
    systab().write = shortwrites;  // short counts that go on: every line whole
    ASSERT_EQ(store(l, "6", "00000006.POP", "six\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(l), jnlput::ok);
    systab() = sysreal();
    journal m;
    ASSERT_EQ(open(m), jnlload::loaded);
    EXPECT_EQ(jnlknown(m, "6"), jnlfind::stored);
}

TEST_F(jnltest, forgetthatcannotrewriteremoves) {
    using arm = void (*)();
    const arm faults[] = {
        [] { systab().fsync = failedfsyncnew; },
        [] { systab().renameat2 = lockedrename; },
    };
    for (arm fault : faults) {
        tmptree here;
        journal j;
        ASSERT_EQ(jnlopen(j, here.path().c_str(), "a@x"), jnlload::fresh);
        here.write("00000001.POP", "a\r\n", 0600);
        ASSERT_EQ(jnladd(j, "1", "00000001.POP", 3, sumof("a\r\n")), jnlput::ok);
        ASSERT_EQ(jnlmark(j), jnlput::ok);
        journal k;
        ASSERT_EQ(jnlopen(k, here.path().c_str(), "b@y"), jnlload::loaded);
        lockeddir = here.path() + "/";
        fault();
        EXPECT_EQ(jnlforget(k), jnldrop::removed);  // a's entries go too: at worst fetched twice
        systab() = sysreal();
        EXPECT_EQ(here.list(), std::vector<std::string>{"00000001.POP"});
    }
}

TEST_F(jnltest, readerrorsetsaside) {
    journal j;
    ASSERT_EQ(open(j), jnlload::fresh);
    ASSERT_EQ(store(j, "1", "00000001.POP", "one\r\n"), jnlput::ok);
    ASSERT_EQ(jnlmark(j), jnlput::ok);
    const std::string before = jnl();
    systab().read = failedread;
    journal k;
    EXPECT_EQ(open(k), jnlload::setaside);
    EXPECT_EQ(jnlknown(k, "1"), jnlfind::absent);
    systab() = sysreal();
    EXPECT_EQ(t.read(jnlasidename), before);
}

// The journal's own files are neither message files nor temporary files that a run sweeps away.
TEST_F(jnltest, namesstayclearofmessagesandsweep) {
    for (std::string_view name : {jnlname, jnlnewname, jnlasidename}) {
        t.write(name, "x", 0600);
        EXPECT_FALSE(endswith(std::string(name), ".POP")) << name;
    }
    t.write(".0000abcd.POP.tmp", "x", 0600);
    EXPECT_EQ(dropsweep(t.path().c_str()), 1);
    EXPECT_EQ(t.list(), (std::vector<std::string>{".mailget.jnl", ".mailget.jnl.bad", ".mailget.jnl.new"}));
}
