// SPDX-License-Identifier: MIT
// The power-cut replay on a recorded run made up by hand: what each model keeps after each cut.
#include "crashsim.h"

#include <gtest/gtest.h>

namespace {

rig::call op(std::string name, std::string path, std::string to = {}, std::string data = {},
             long result = 0) {
    return {std::move(name), result, 0, std::move(path), std::move(to), std::move(data)};
}

// A file written, flushed, renamed and its directory flushed, then an old file removed; between
// them a write that is not flushed, a failed rename and a send.
const std::vector<rig::call> steps = {
    op("openat", "/d/.a.tmp", {}, {}, 3),            // 0
    op("write", "/d/.a.tmp", {}, "abc", 3),          // 1
    op("fsync", "/d/.a.tmp"),                        // 2
    op("write", "/d/.a.tmp", {}, "de", 2),           // 3  never flushed
    op("renameat2", "/d/.a.tmp", "/d/old", {}, -1),  // 4  failed: no cut
    op("renameat2", "/d/.a.tmp", "/d/a"),            // 5
    op("send", "sock", {}, "QUIT\r\n", 6),           // 6
    op("openat", "/d/.", {}, {}, 4),                 // 7  the directory
    op("fsync", "/d"),                               // 8
    op("unlink", "/d/old"),                          // 9
    op("read", "/d/a", {}, {}, 3),                   // 10 no cut
};

TEST(crashsim, bothmodelsateverycut) {
    struct row {
        std::size_t at;
        crash::files strict, inorder;
    };
    const std::string old = "/d/old";
    const std::vector<row> want = {
        {0, {{old, "x"}}, {{old, "x"}, {"/d/.a.tmp", ""}}},
        {1, {{old, "x"}}, {{old, "x"}, {"/d/.a.tmp", ""}}},
        {2, {{old, "x"}}, {{old, "x"}, {"/d/.a.tmp", "abc"}}},
        {3, {{old, "x"}}, {{old, "x"}, {"/d/.a.tmp", "abc"}}},
        {5, {{old, "x"}}, {{old, "x"}, {"/d/a", "abc"}}},
        {6, {{old, "x"}}, {{old, "x"}, {"/d/a", "abc"}}},
        {7, {{old, "x"}}, {{old, "x"}, {"/d/a", "abc"}}},
        {8, {{old, "x"}, {"/d/a", "abc"}}, {{old, "x"}, {"/d/a", "abc"}}},
        {9, {{old, "x"}, {"/d/a", "abc"}}, {{"/d/a", "abc"}}},
    };
    std::vector<std::pair<std::size_t, crash::files>> got[2];
    std::size_t cuts = crash::eachcut(steps, {"/d"}, {{old, "x"}}, [&](const crash::image& im) {
        got[im.m == crash::model::inorder].push_back({im.at, im.all()});
    });
    EXPECT_EQ(cuts, want.size());
    ASSERT_EQ(got[0].size(), want.size());
    ASSERT_EQ(got[1].size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("cut after call " + std::to_string(want[i].at));
        EXPECT_EQ(got[0][i].first, want[i].at);
        EXPECT_EQ(got[0][i].second, want[i].strict);
        EXPECT_EQ(got[1][i].second, want[i].inorder);
    }
}

TEST(crashsim, equalimagessharetheirkey) {
    std::vector<std::string> keys[2];
    crash::eachcut(steps, {"/d"}, {{"/d/old", "x"}},
                   [&](const crash::image& im) { keys[im.m == crash::model::inorder].push_back(im.key()); });
    ASSERT_EQ(keys[0].size(), 9u);
    // strict: nothing changes before the directory's flush (cuts 0 to 7), then the file is there.
    for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(keys[0][i], keys[0][0]);
    EXPECT_NE(keys[0][7], keys[0][0]);
    // inorder: the unflushed write keeps the key, the flush and the rename change it.
    EXPECT_EQ(keys[1][0], keys[1][1]);
    EXPECT_NE(keys[1][1], keys[1][2]);
    EXPECT_EQ(keys[1][2], keys[1][3]);
    EXPECT_NE(keys[1][3], keys[1][4]);
}

}  // namespace
