// SPDX-License-Identifier: MIT
// The pictures of the screens (scripts/pictures): the tool runs the three programs and writes one
// PNG each, 80 x 25 cells of the console font, in the VGA colours of the windows they show.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "picture.h"
#include "piperun.h"
#include "tmptree.h"

namespace {

constexpr int shotsms = 60000;  // the whole tool, three runs with their end pauses, under ASan too

struct rgbimage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> px;  // R, G, B per pixel
    std::uint32_t at(int x, int y) const {
        std::size_t i =
            (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
        return std::uint32_t{px[i]} << 16 | std::uint32_t{px[i + 1]} << 8 | px[i + 2];
    }
};

// The PNG read back with libpng; an empty image when it is missing or broken.
rgbimage readpng(const std::string& path) {
    rgbimage out;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return out;
    img.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
        png_image_free(&img);
        return out;
    }
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    out.px = std::move(px);
    return out;
}

// What each picture must show: a blank cell inside its main window, in that window's colour, and
// a row of the picture holding a window's top border.
struct shotcase {
    const char* file;
    int blankrow, blankcol;
    std::uint32_t windowbg;
    int borderrow, borderfrom, borderto;  // the cells of a horizontal border
    std::uint32_t borderfg;
};

}  // namespace

// The tool run without a terminal, as CI runs it: three pictures of the right size, no character
// missing from the font, each main window in its colour and its border drawn as one unbroken line
// (the ninth dot of each line-drawing cell joins it to the next).
TEST(pictures, threescreens) {
    psffont font;
    ASSERT_EQ(loadpsf(vgafont, font), fontload::ok) << vgafont;
    tmptree out;
    pipeopts o;
    o.prog = "shots";
    o.args = {out.path()};
    pipeout r = piperun(o, shotsms);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("the font has no"), std::string::npos) << r.err;

    const int cw = cellwidth(font), ch = font.height;
    const shotcase cases[] = {
        // The form (bright white on blue, border white on blue) from row 8, column 0 to 77.
        {"mailsetup.png", 11, 2, vgapalette[1], 8, 1, 76, vgapalette[7]},
        // The status window, green, its title on the border.
        {"mailget.png", 10, 19, vgapalette[2], 11, 19, 58, vgapalette[14]},
        // The protocol error window, red.
        {"mailput.png", 7, 10, vgapalette[4], 5, 7, 69, vgapalette[7]},
    };
    for (const shotcase& c : cases) {
        SCOPED_TRACE(c.file);
        rgbimage img = readpng(out.at(c.file));
        ASSERT_EQ(img.width, 80 * cw);
        ASSERT_EQ(img.height, 25 * ch);
        EXPECT_EQ(img.at(c.blankcol * cw + cw / 2, c.blankrow * ch + ch / 2), c.windowbg);
        bool unbroken = false;
        for (int y = c.borderrow * ch; y < (c.borderrow + 1) * ch && !unbroken; ++y) {
            unbroken = true;
            for (int x = c.borderfrom * cw; x < (c.borderto + 1) * cw && unbroken; ++x)
                unbroken = img.at(x, y) == c.borderfg;
        }
        EXPECT_TRUE(unbroken) << "no unbroken line in row " << c.borderrow;
    }
}
