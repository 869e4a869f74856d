// SPDX-License-Identifier: MIT
// The keep store: what a run writes is read back whole, anything else is damaged or past its
// bound (never taken for an empty store), and the header block is summed as the file holds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crc32c.h"
#include "keepstore.h"
#include "tmptree.h"

namespace {

const std::string account = "joe@mail.test:995";

std::vector<keepentry> sample() {
    return {{"a1", 1200, 0x0badf00d, 1700000000, false}, {"b/2", 300000, 0, 1700000100, true}};
}

// The store's bytes with its last line sealed again over body.
std::string resealed(const std::string& body, std::size_t entries) {
    char last[64];
    std::snprintf(last, sizeof last, "S %zu %08x\n", entries, crc32c(crc32cstart, body));
    return body + last;
}

}  // namespace

TEST(keepstore, writtenandreadback) {
    tmptree t;
    keepstore k;
    ASSERT_EQ(keepopen(k, t.path().c_str(), account), keepload::fresh);
    ASSERT_TRUE(keepsave(k, sample()));
    keepstore back;
    ASSERT_EQ(keepopen(back, t.path().c_str(), account), keepload::loaded);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[1].uid, "b/2");
    EXPECT_TRUE(back.entries[1].oversized);
    EXPECT_EQ(back.entries[0].head, 0x0badf00du);
    ASSERT_NE(keepfind(back, "a1"), nullptr);
    EXPECT_EQ(keepfind(back, "a"), nullptr);
    // The account's own file, its ":" written as %3A; another account has none.
    EXPECT_EQ(k.path, t.path() + "/.mailget.keep.joe@mail.test%3A995");
    keepstore other;
    EXPECT_EQ(keepopen(other, t.path().c_str(), "ann@mail.test"), keepload::fresh);
    EXPECT_EQ(keepopen(other, t.path().c_str(), ""), keepload::noaccount);
}

TEST(keepstore, faults) {
    const std::string good = keepbytes(sample(), account);
    const std::string body = good.substr(0, good.rfind("S "));
    struct cs {
        const char* what;
        std::string bytes;
        keepload want;
    };
    const cs cases[] = {
        {"empty", "", keepload::damaged},
        {"cut short", good.substr(0, good.size() - 1), keepload::damaged},
        {"a byte changed", body.substr(0, body.size() - 2) + "s\n" + good.substr(body.size()),
         keepload::damaged},
        {"another account", keepbytes(sample(), "ann@mail.test"), keepload::damaged},
        {"another version", resealed("mailget keep 2" + body.substr(14), 2), keepload::damaged},
        {"the count wrong", resealed(body, 3), keepload::damaged},
        {"bytes after the last line", good + "K c 1 00000000 1 s\n", keepload::damaged},
        {"entries out of order", resealed(body + "K a0 1 00000000 1 s\n", 3), keepload::damaged},
        {"an id twice", resealed(body + "K b/2 1 00000000 1 s\n", 3), keepload::damaged},
        {"a bad flag", resealed(body + "K c 1 00000000 1 x\n", 3), keepload::damaged},
        {"a sum in upper case", resealed(body + "K c 1 0000000A 1 s\n", 3), keepload::damaged},
        {"a line too long", resealed(body + "K " + std::string(keeplinemax, 'c') + " 1 00000000 1 s\n", 3),
         keepload::toobig},
    };
    for (const cs& c : cases) {
        std::vector<keepentry> es;
        EXPECT_EQ(keepparse(c.bytes, account, es), c.want) << c.what;
        EXPECT_TRUE(es.empty()) << c.what;
    }
    std::vector<keepentry> es;
    EXPECT_EQ(keepparse(good, account, es), keepload::loaded);
}

// The header block: the lines up to the first empty one, that one included, each with CR LF;
// a line delivered in pieces sums as one; a message without an empty line sums whole.
TEST(keepstore, headsum) {
    auto sum = [](std::initializer_list<std::pair<std::string, bool>> pieces) {
        headsum h;
        for (const auto& [text, ended] : pieces) headfeed(h, text, ended);
        return h.sum;
    };
    const std::string head = "From: a\r\nSubject: b\r\n\r\n";
    EXPECT_EQ(sum({{"From: a", true}, {"Subject: b", true}, {"", true}, {"body", true}}),
              crc32c(crc32cstart, head));
    EXPECT_EQ(sum({{"From: ", false}, {"a", true}, {"Subject: b", true}, {"", true}}),
              crc32c(crc32cstart, head));
    EXPECT_EQ(sum({{"From: a", true}, {"Subject: b", true}}),
              crc32c(crc32cstart, std::string("From: a\r\nSubject: b\r\n")));
    // Runs of whole lines as the receive buffer hands them on, the header's end inside one run or
    // at a run's edge, and a piece after a run.
    for (std::size_t cut : {std::size_t{0}, std::size_t{9}, std::size_t{21}, head.size()}) {
        SCOPED_TRACE(cut);
        const std::string all = head + "body\r\nmore\r\n";
        headsum h;
        headrun(h, std::string_view(all).substr(0, cut));
        headrun(h, std::string_view(all).substr(cut));
        EXPECT_TRUE(h.done);
        EXPECT_EQ(h.sum, crc32c(crc32cstart, head));
    }
    headsum h;
    headrun(h, "From: a\r\n");
    headfeed(h, "Subject: ", false);
    headfeed(h, "b", true);
    headrun(h, "\r\nbody\r\n");
    EXPECT_EQ(h.sum, crc32c(crc32cstart, head));
}
