// SPDX-License-Identifier: MIT
// The drawing behind the pictures of the screens: console fonts read (PSF 1 and 2, gzipped or
// not, broken ones refused), cells drawn with VGA's ninth dot, and a missing character left blank.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "picture.h"
#include "tmptree.h"

namespace {

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// A PSF2 font of two 8 x 2 glyphs: a blank for " ", and for "═" a full top row and a bottom row
// with only its two outer dots; the second glyph's table entry also holds a sequence ("A" + "B")
// that maps nothing.
std::string psf2font(std::uint32_t charsize = 2) {
    std::string h =
        "\x72\xB5\x4A\x86" + le32(0) + le32(32) + le32(1) + le32(2) + le32(charsize) + le32(2) + le32(8);
    std::string glyphs = std::string("\x00\x00", 2) + "\xFF\x81";
    std::string table =
        " \xFF\xE2\x95\x90\xFE"
        "AB\xFF";
    return h + glyphs + table;
}

// A PSF1 font of 256 8 x 2 glyphs, glyph n for code point n.
std::string psf1font() {
    std::string f = "\x36\x04\x02\x02" + std::string(512, '\x11');
    for (int g = 0; g < 256; ++g) f += std::string{static_cast<char>(g), '\0', '\xFF', '\xFF'};
    return f;
}

}  // namespace

TEST(picture, fontsreadandrefused) {
    tmptree t;
    const std::string one = psf1font(), two = psf2font();
    struct cs {
        const char* what;
        std::string bytes;
        fontload want;
    };
    const cs cases[] = {
        {"psf1", one, fontload::ok},
        {"psf1 cut in its glyphs", one.substr(0, 300), fontload::truncated},
        {"psf1 cut in its table", one.substr(0, one.size() - 3), fontload::truncated},
        {"psf1 without a table", "\x36\x04\x00\x02" + one.substr(4), fontload::notpsf},
        {"psf2", two, fontload::ok},
        {"psf2 cut in its table", two.substr(0, two.size() - 1), fontload::truncated},
        {"psf2 cut in its header", two.substr(0, 20), fontload::truncated},
        {"psf2 whose glyph size does not fit its rows", psf2font(3), fontload::notpsf},
        {"not a font", "hello, world", fontload::notpsf},
        {"empty", "", fontload::notpsf},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        t.write("font", c.bytes);
        psffont f;
        f.width = 99;
        ASSERT_EQ(loadpsf(t.at("font"), f), c.want);
        if (c.want != fontload::ok) {
            EXPECT_EQ(f.width, 99);  // untouched
            continue;
        }
        EXPECT_EQ(f.width, 8);
        EXPECT_EQ(f.height, 2);
    }
    psffont f;
    EXPECT_EQ(loadpsf(t.at("missing"), f), fontload::unreadable);

    // gzipped, as Debian ships them; the sequence in the table maps nothing.
    gzFile gz = gzopen(t.at("font.gz").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, two.data(), static_cast<unsigned>(two.size())), static_cast<int>(two.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
    ASSERT_EQ(loadpsf(t.at("font.gz"), f), fontload::ok);
    EXPECT_EQ(f.glyphs, (std::map<char32_t, int>{{U' ', 0}, {U'═', 1}}));

    t.write("font", one);
    ASSERT_EQ(loadpsf(t.at("font"), f), fontload::ok);
    EXPECT_EQ(f.glyphs.size(), 256u);
    EXPECT_EQ(f.glyphs.at(U'A'), 65);
}

// "═" in white on blue, then twice a character the font lacks in white on red: the line runs
// through the ninth dot, the missing one is a blank cell in its background, named once.
TEST(picture, cellsdrawn) {
    tmptree t;
    t.write("font", psf2font());
    psffont f;
    ASSERT_EQ(loadpsf(t.at("font"), f), fontload::ok);
    ASSERT_EQ(cellwidth(f), 9);
    const std::uint32_t w = vgapalette[15], blue = vgapalette[1], red = vgapalette[4];
    std::vector<char32_t> missing;
    picture p = paint({{U'═', w, blue}, {U'X', w, red}, {U'X', w, red}}, 1, 3, f, missing);
    ASSERT_EQ(p.width, 27);
    ASSERT_EQ(p.height, 2);
    const std::vector<std::uint32_t> want = {
        w,   w,   w,   w,   w,   w,   w,   w,   w,   red, red,  red,  red,  red,  red,  red,  red, red,
        red, red, red, red, red, red, red, red, red, w,   blue, blue, blue, blue, blue, blue, w,   w,
        red, red, red, red, red, red, red, red, red, red, red,  red,  red,  red,  red,  red,  red, red,
    };
    EXPECT_EQ(p.px, want);
    EXPECT_EQ(missing, (std::vector<char32_t>{U'X'}));

    // A blank in the font's own blank glyph.
    missing.clear();
    p = paint({{U' ', w, blue}}, 1, 1, f, missing);
    EXPECT_EQ(p.px, std::vector<std::uint32_t>(18, blue));
    EXPECT_TRUE(missing.empty());

    // A letter's ninth dot stays blank, though its eighth is set (rows 0001 0001).
    t.write("font", psf1font());
    ASSERT_EQ(loadpsf(t.at("font"), f), fontload::ok);
    p = paint({{U'A', w, blue}}, 1, 1, f, missing);
    const std::vector<std::uint32_t> row = {blue, blue, blue, w, blue, blue, blue, w, blue};
    EXPECT_EQ(std::vector<std::uint32_t>(p.px.begin(), p.px.begin() + 9), row);
    EXPECT_TRUE(missing.empty());
}

// Saved through a new file beside the target, nothing of it left behind; a directory that is not
// there is named as such.
TEST(picture, saved) {
    tmptree t;
    picture p{2, 1, {vgapalette[1], vgapalette[14]}};
    ASSERT_EQ(savepng(t.at("x.png"), p), pngsave::ok);
    ASSERT_EQ(savepng(t.at("x.png"), p), pngsave::ok);  // over the old one
    EXPECT_EQ(t.list(), (std::vector<std::string>{"x.png"}));
    EXPECT_EQ(t.read("x.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(savepng(t.at("none/x.png"), p), pngsave::cannotcreate);
}
