// SPDX-License-Identifier: MIT
// Pictures of a text screen: a PC console font (PSF), the 16 VGA colours, and a PNG writer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The console font the pictures are drawn with: IBM's VGA 8x16 font, as Debian's
// console-setup-linux ships it, box-drawing characters included.
inline constexpr const char* vgafont = "/usr/share/consolefonts/Uni2-VGA16.psf.gz";

// The standard VGA text-mode palette in PC order (1 blue, 2 green, 4 red, 6 brown, 8-15 bright).
inline constexpr std::uint32_t vgapalette[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

// A bitmap font: one glyph per index, rows of bits, most significant bit leftmost.
struct psffont {
    int width = 0;
    int height = 0;
    int rowbytes = 0;                // bytes of one glyph row
    std::vector<std::uint8_t> bits;  // glyph after glyph, height * rowbytes each
    std::map<char32_t, int> glyphs;  // code point to glyph index (the font's Unicode table)
};

enum class fontload { ok, unreadable, notpsf, truncated };

// Reads a PSF (version 1 or 2) font, gzip-compressed or not; it must carry a Unicode table.
[[nodiscard]] fontload loadpsf(const std::string& path, psffont& out);

// The width of one cell in the picture: VGA text mode's nine dots for an eight-dot font, the
// ninth repeating the eighth for line-drawing characters so that borders join, blank otherwise.
[[nodiscard]] int cellwidth(const psffont& f);

// One cell to draw: its character and colours (0xRRGGBB).
struct paintcell {
    char32_t glyph = U' ';
    std::uint32_t fg = 0xAAAAAA;
    std::uint32_t bg = 0x000000;
};

struct picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> px;  // 0xRRGGBB, row after row
};

// Draws rows * cols cells (row after row) in the font. A character the font lacks is drawn as a
// blank cell in its colours and added to missing (each once).
[[nodiscard]] picture paint(const std::vector<paintcell>& cells, int rows, int cols, const psffont& f,
                            std::vector<char32_t>& missing);

enum class pngsave { ok, cannotcreate, cannotwrite };

// Writes the picture as an 8-bit RGB PNG (mode 0644): into a new file beside the target first,
// then renamed over it.
[[nodiscard]] pngsave savepng(const std::string& path, const picture& p);
