// SPDX-License-Identifier: MIT
// Console fonts in, PNG out: the drawing behind the pictures of the programs' screens.
#include "picture.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

// Turns a PSF console font and a grid of character cells into an RGB picture and stores it as a
// PNG. loadpsf unpacks the file into memory, picks the parser by the magic bytes and fills a
// psffont with glyph bitmaps and a map from code point to glyph index. paint looks each cell up in
// that map and sets its pixels, and savepng writes the result through a temporary file. The
// functions share no state: the font and the picture are passed from one to the next by the
// caller.
constexpr std::size_t fontlimit = std::size_t{4} << 20;  // far above any console font (unifont: 1 MiB)
constexpr std::size_t readchunk = 65536;                 // one read of the font file
constexpr int glyphlimit = 65536;                        // glyphs a PSF2 header may claim
constexpr int sizelimit = 64;                            // widest or tallest glyph we accept

constexpr unsigned char psf1magic[2] = {0x36, 0x04};
constexpr unsigned char psf2magic[4] = {0x72, 0xB5, 0x4A, 0x86};
constexpr unsigned psf1has512 = 0x01;
constexpr unsigned psf1hastable = 0x02;
constexpr unsigned psf1hasseq = 0x04;
constexpr std::uint16_t psf1sep = 0xFFFF;  // ends one glyph's entries
constexpr std::uint16_t psf1seqstart = 0xFFFE;
constexpr std::uint32_t psf2hastable = 0x01;
constexpr unsigned char psf2sep = 0xFF;
constexpr unsigned char psf2seqstart = 0xFE;
constexpr std::size_t psf2header = 32;

// Line drawing and block characters: the range whose ninth dot VGA repeats.
constexpr char32_t linefirst = 0x2500, linelast = 0x259F;

// The whole file, gunzipped when it is compressed (gzread passes plain files through).
bool readall(const std::string& path, std::string& out) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[readchunk];
    int n = 0;
    // The limit counts unpacked bytes, so a small compressed file cannot grow without bound; the
    // string passes it by at most one chunk before the loop stops.
    while (out.size() <= fontlimit && (n = gzread(f, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    gzclose(f);
    return n >= 0 && out.size() <= fontlimit;
}

std::uint32_t le32(std::string_view b, std::size_t at) {
    // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended. Bytes
    // 20 00 00 00 give 32; the caller makes sure that four bytes are there.
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

// One code point from UTF-8 at b[i], moving i past it; U+FFFD for a broken sequence.
char32_t utf8at(std::string_view b, std::size_t& i) {
    auto c = static_cast<unsigned char>(b[i++]);
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = more == 3 ? c & 0x07 : more == 2 ? c & 0x0F : more == 1 ? c & 0x1F : c;
    // E2 94 80 starts as 2, becomes 0x94 and then 0x2500. At a byte that does not continue the
    // sequence, i stays on it, so psf2 still sees a separator there.
    for (int k = 0; k < more; ++k) {
        if (i >= b.size() || (static_cast<unsigned char>(b[i]) & 0xC0) != 0x80) return 0xFFFD;
        cp = cp << 6 | (static_cast<unsigned char>(b[i++]) & 0x3F);
    }
    return cp;
}

fontload psf1(std::string_view b, psffont& f) {
    if (b.size() < 4) return fontload::truncated;
    auto mode = static_cast<unsigned char>(b[2]);
    int count = (mode & psf1has512) ? 512 : 256;
    f.width = 8;
    f.height = static_cast<unsigned char>(b[3]);
    f.rowbytes = 1;
    // Rows are one byte each, so a font 16 rows high takes 4096 bytes for 256 glyphs and 8192 for
    // 512. The Unicode table follows directly.
    std::size_t glyphbytes = static_cast<std::size_t>(f.height) * count;
    if (!(mode & (psf1hastable | psf1hasseq))) return fontload::notpsf;
    if (f.height == 0 || f.height > sizelimit) return fontload::notpsf;
    if (b.size() < 4 + glyphbytes) return fontload::truncated;
    f.bits.assign(b.begin() + 4, b.begin() + static_cast<std::ptrdiff_t>(4 + glyphbytes));
    std::size_t i = 4 + glyphbytes;
    for (int g = 0; g < count; ++g) {
        bool seq = false;
        for (;;) {
            if (i + 2 > b.size()) return fontload::truncated;
            auto v = static_cast<std::uint16_t>(static_cast<unsigned char>(b[i]) |
                                                static_cast<unsigned char>(b[i + 1]) << 8);
            i += 2;
            if (v == psf1sep) break;
            // From this mark to the separator come sequences of several code points, which a map
            // keyed by one code point cannot hold, so they are skipped. emplace keeps the first
            // glyph when a code point is listed twice.
            if (v == psf1seqstart) seq = true;
            else if (!seq) f.glyphs.emplace(v, g);
        }
    }
    return fontload::ok;
}

fontload psf2(std::string_view b, psffont& f) {
    if (b.size() < psf2header) return fontload::truncated;
    std::uint32_t headersize = le32(b, 8), flags = le32(b, 12), count = le32(b, 16), charsize = le32(b, 20);
    std::uint32_t height = le32(b, 24), width = le32(b, 28);
    // The limits on width and height come before the product, which therefore cannot overflow.
    // Rows are padded to whole bytes: 8x16 needs a charsize of 16, 12x24 one of 48.
    if (!(flags & psf2hastable) || count == 0 || count > glyphlimit || width == 0 || width > sizelimit ||
        height == 0 || height > sizelimit || charsize != height * ((width + 7) / 8))
        return fontload::notpsf;
    f.width = static_cast<int>(width);
    f.height = static_cast<int>(height);
    f.rowbytes = static_cast<int>((width + 7) / 8);
    std::size_t glyphbytes = std::size_t{charsize} * count;
    // The size is compared with headersize before the subtraction, which would otherwise wrap
    // around. The glyphs start at the header length the file gives, which may exceed 32.
    if (headersize < psf2header || b.size() < headersize || b.size() - headersize < glyphbytes)
        return fontload::truncated;
    f.bits.assign(b.begin() + headersize, b.begin() + static_cast<std::ptrdiff_t>(headersize + glyphbytes));
    std::size_t i = headersize + glyphbytes;
    for (std::uint32_t g = 0; g < count; ++g) {
        bool seq = false;
        for (;;) {
            if (i >= b.size()) return fontload::truncated;
            auto c = static_cast<unsigned char>(b[i]);
            // 0xFF and 0xFE never occur in UTF-8, so both marks can be tested before a character
            // is decoded.
            if (c == psf2sep) {
                ++i;
                break;
            }
            if (c == psf2seqstart) {
                ++i;
                seq = true;
                continue;
            }
            char32_t cp = utf8at(b, i);
            if (!seq) f.glyphs.emplace(cp, static_cast<int>(g));
        }
    }
    return fontload::ok;
}

bool linechar(char32_t c) { return c >= linefirst && c <= linelast; }

// Closes the stream on every early return; savepng releases the pointer first when it needs the
// result of fclose.
struct fileclose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

fontload loadpsf(const std::string& path, psffont& out) {
    std::string b;
    if (!readall(path, b)) return fontload::unreadable;
    // Parsed into a local font, so that out stays as it was unless the whole file, table included,
    // was read.
    psffont f;
    fontload r = fontload::notpsf;
    if (b.size() >= 2 && b.compare(0, 2, reinterpret_cast<const char*>(psf1magic), 2) == 0) r = psf1(b, f);
    else if (b.size() >= 4 && b.compare(0, 4, reinterpret_cast<const char*>(psf2magic), 4) == 0)
        r = psf2(b, f);
    if (r == fontload::ok) out = std::move(f);
    return r;
}

// An 80-column screen in an 8-dot font is thus 720 pixels wide; fonts of other widths get no extra
// dot.
int cellwidth(const psffont& f) { return f.width == 8 ? 9 : f.width; }

picture paint(const std::vector<paintcell>& cells, int rows, int cols, const psffont& f,
              std::vector<char32_t>& missing) {
    picture p;
    int cw = cellwidth(f);
    p.width = cols * cw;
    p.height = rows * f.height;
    p.px.assign(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height), 0);
    std::size_t glyphbytes = static_cast<std::size_t>(f.height) * static_cast<std::size_t>(f.rowbytes);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // at() throws when the caller passes fewer than rows * cols cells.
            const paintcell& cell = cells.at(static_cast<std::size_t>(r * cols + c));
            auto g = f.glyphs.find(cell.glyph);
            // A space without a glyph is not reported, since a blank cell is the right drawing of
            // it. missing is not cleared here, so a caller may collect over several pictures.
            if (g == f.glyphs.end() && cell.glyph != U' ' &&
                std::find(missing.begin(), missing.end(), cell.glyph) == missing.end())
                missing.push_back(cell.glyph);
            const std::uint8_t* bits = nullptr;
            // The whole glyph must lie inside the bitmap data; otherwise bits stays null and the
            // cell is filled with its background.
            if (g != f.glyphs.end() &&
                (static_cast<std::size_t>(g->second) + 1) * glyphbytes <= f.bits.size())
                bits = f.bits.data() + static_cast<std::size_t>(g->second) * glyphbytes;
            for (int y = 0; y < f.height; ++y) {
                const std::uint8_t* line = bits ? bits + static_cast<std::size_t>(y * f.rowbytes) : nullptr;
                // The leftmost dot is the high bit: x = 10 tests mask 0x20 in the row's second
                // byte.
                auto dot = [&](int x) { return line && (line[x / 8] & (0x80 >> (x % 8))) != 0; };
                std::uint32_t* out =
                    p.px.data() + static_cast<std::size_t>((r * f.height + y) * p.width + c * cw);
                // With an 8-dot font x reaches 8, past the glyph: line characters repeat dot 7
                // there, so that horizontal borders join between cells, and others get the
                // background.
                for (int x = 0; x < cw; ++x) {
                    bool on = x < f.width ? dot(x) : linechar(cell.glyph) && dot(f.width - 1);
                    out[x] = on ? cell.fg : cell.bg;
                }
            }
        }
    }
    return p;
}

pngsave savepng(const std::string& path, const picture& p) {
    // A new file of a name no one could have laid a link under, even in a directory open to all.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return pngsave::cannotcreate;
    // mkstemp creates the file with mode 0600, which would leave the picture readable by its owner
    // only.
    fchmod(fd, 0644);
    std::unique_ptr<std::FILE, fileclose> fp(fdopen(fd, "wb"));
    if (!fp) {
        // A failed fdopen has not taken over the descriptor, so it is closed by hand here; after
        // success it belongs to the stream.
        close(fd);
        std::remove(tmp.c_str());
        return pngsave::cannotcreate;
    }
    std::vector<std::uint8_t> rgb;
    rgb.reserve(p.px.size() * 3);
    for (std::uint32_t v : p.px) {
        // Red, green and blue from the high byte down: 0xAA5500 becomes AA 55 00.
        rgb.push_back(static_cast<std::uint8_t>(v >> 16));
        rgb.push_back(static_cast<std::uint8_t>(v >> 8));
        rgb.push_back(static_cast<std::uint8_t>(v));
    }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(p.width);
    img.height = static_cast<png_uint_32>(p.height);
    img.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that the rows are packed without padding, as rgb is.
    bool ok = png_image_write_to_stdio(&img, fp.get(), 0, rgb.data(), 0, nullptr) != 0;
    png_image_free(&img);
    // The call stands before "&& ok" so that it runs even after a failed write; the same holds for
    // fclose, which can still report an error in the last bytes.
    ok = std::fflush(fp.get()) == 0 && ok;
    ok = std::fclose(fp.release()) == 0 && ok;
    // The rename comes only after a clean close, and within one directory, so a failure leaves an
    // earlier picture at path untouched.
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return pngsave::cannotwrite;
    }
    return pngsave::ok;
}
