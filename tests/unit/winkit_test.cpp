// SPDX-License-Identifier: MIT
// The kit's string helpers and its PC colour table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pccolor.h"
#include "winkit.h"

TEST(winkit, scenter) {
    struct centrecase {
        const char* text;
        int width;
        const char* out;  // null: the text itself comes back, the buffer untouched
    } cases[] = {
        {"Unable to Open POP.CFG", 42, "          Unable to Open POP.CFG          "},
        {"POP.CFG is corrupt. x", 42, "          POP.CFG is corrupt. x           "},  // odd: extra behind
        {"ab", 5, " ab  "},
        {"", 3, "   "},
        {"abcd", 4, nullptr},
        {"abcdef", 4, nullptr},
    };
    for (const centrecase& c : cases) {
        char text[64];
        std::strcpy(text, c.text);
        char buf[64];
        std::memset(buf, '#', sizeof buf);
        char* r = wn_scenter(text, buf, c.width);
        if (c.out) {
            EXPECT_EQ(r, buf) << c.text;
            EXPECT_STREQ(buf, c.out);
        } else {
            EXPECT_EQ(r, text) << c.text;
            EXPECT_EQ(buf[0], '#');
            EXPECT_STREQ(text, c.text);
        }
    }
}

TEST(winkit, sdelspc) {
    struct trimcase {
        const char* text;
        int mode;
        const char* out;
    } cases[] = {
        {"  john doe   ", 3, "john doe"},
        {"  john doe   ", 1, "john doe   "},
        {"  john doe   ", 2, "  john doe"},
        {"     ", 3, ""},
        {"", 3, ""},
        {"a", 3, "a"},
        {"\tx ", 3, "\tx"},  // spaces only
    };
    for (const trimcase& c : cases) {
        char text[64];
        std::strcpy(text, c.text);
        EXPECT_EQ(wn_sdelspc(text, c.mode), text);
        EXPECT_STREQ(text, c.out) << '"' << c.text << "\" mode " << c.mode;
    }
}

TEST(winkit, pccolours) {
    // PC order: black blue green cyan red magenta brown lightgrey, then the bright eight.
    const short term[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    for (int pc = 0; pc < 16; ++pc) EXPECT_EQ(pcindex(pc), term[pc]) << pc;

    struct colourcase {
        int attr, colors;
        pcpair want;
    } cases[] = {
        {112, 256, {0, 7, false}},     // black on white
        {127, 256, {15, 7, false}},    // bright white on white
        {26, 16, {10, 4, false}},      // light green on blue
        {0x9e, 256, {11, 12, false}},  // yellow on light blue
        {26, 8, {2, 4, true}},         // eight colours: bright as bold
        {0x9e, 8, {3, 4, true}},       // and no bright background
        {23, 8, {7, 4, false}},
    };
    for (const colourcase& c : cases) {
        pcpair p = pccolors(c.attr, c.colors);
        EXPECT_EQ(p.fg, c.want.fg) << c.attr << "/" << c.colors;
        EXPECT_EQ(p.bg, c.want.bg) << c.attr << "/" << c.colors;
        EXPECT_EQ(p.bright, c.want.bright) << c.attr << "/" << c.colors;
    }
}
