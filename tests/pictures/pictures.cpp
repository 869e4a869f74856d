// The README's pictures of the three programs: each runs for real in the pseudo-terminal harness
// (libvterm), against a scripted loopback server where it needs one, and the screen's cells are
// drawn with their colours and the glyphs of a PC console font into a PNG file. Run through
// scripts/pictures, which gives the font and the output directory:
//
//   pictures FONT.psf OUTDIR
//
// writes OUTDIR/mailsetup.png (the form), OUTDIR/mailget.png (a fetch in progress) and
// OUTDIR/alert.png (a refused password in the protocol error window).
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../e2e/netcfg.h"
#include "ptyterm.h"
#include "scriptsrv.h"
#include "tmptree.h"

namespace {

// writepng asks the terminal for exactly these cells, and the picture measures cols times the
// glyph width by rows times its height: 640 by 400 pixels with an 8 by 16 font.
constexpr int rows = 25;  // the programs' screen
constexpr int cols = 80;
constexpr int waitms = 10000;  // the longest a screen may take to show what is pictured

// The 16 PC colours as the VGA shows them.
constexpr std::uint8_t pcrgb[16][3] = {
    {0, 0, 0},     {0, 0, 170},     {0, 170, 0},    {0, 170, 170},   {170, 0, 0},   {170, 0, 170},
    {170, 85, 0},  {170, 170, 170}, {85, 85, 85},   {85, 85, 255},   {85, 255, 85}, {85, 255, 255},
    {255, 85, 85}, {255, 85, 255},  {255, 255, 85}, {255, 255, 255},
};

// A PSF console font (version 1 or 2) with its Unicode table.
struct psffont {
    // loadpsf leaves width and bytesperrow at these defaults for a version 1 font, whose header
    // gives a height but no width.
    int width = 8, height = 16;
    std::size_t bytesperrow = 1, bytesperglyph = 16;
    std::vector<std::uint8_t> glyphs;
    // One glyph may stand here under several code points. The search is linear and the first entry
    // for a code point wins.
    std::vector<std::pair<std::uint32_t, std::size_t>> unimap;  // code point, glyph
    std::size_t count = 0;

    // A character the font lacks is drawn as its question mark, and as glyph 0 when that is
    // missing too or the font brought no Unicode table.
    std::size_t glyphof(std::uint32_t cp) const {
        for (const auto& [c, g] : unimap)
            if (c == cp) return g;
        for (const auto& [c, g] : unimap)
            if (c == '?') return g;
        return 0;
    }
};

// The caller makes sure that four bytes exist at the offset; loadpsf checks for more than 32 bytes
// before it reads the header fields.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(
        static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
        static_cast<unsigned char>(b[at + 2]) << 16 | static_cast<unsigned char>(b[at + 3]) << 24);
}

// One UTF-8 character at b[at], at moved past it.
std::uint32_t utf8at(const std::string& b, std::size_t& at) {
    unsigned char c = static_cast<unsigned char>(b[at++]);
    // The lead byte tells how many bytes follow and how many of its own bits count. E2 94 80 gives
    // more = 2 and cp = 2, then 0x94, then 0x2500, a horizontal box line.
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    std::uint32_t cp = more == 3 ? c & 0x07u : more == 2 ? c & 0x0Fu : more == 1 ? c & 0x1Fu : c;
    // A sequence cut off by the end of the string yields the bits read so far instead of reading
    // past it.
    for (int i = 0; i < more && at < b.size(); ++i)
        cp = cp << 6 | (static_cast<unsigned char>(b[at++]) & 0x3Fu);
    return cp;
}

// Fills f from either version of the format. A file that cannot be read gives an empty string,
// which matches neither header and so returns false.
bool loadpsf(const std::string& path, psffont& f) {
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), {});
    std::size_t table = 0;
    if (b.size() > 4 && static_cast<unsigned char>(b[0]) == 0x36 &&
        static_cast<unsigned char>(b[1]) == 0x04) {
        unsigned mode = static_cast<unsigned char>(b[2]);
        f.height = static_cast<unsigned char>(b[3]);
        f.count = mode & 1 ? 512 : 256;
        f.bytesperglyph = static_cast<std::size_t>(f.height);
        f.glyphs.assign(b.begin() + 4, b.begin() + 4 + static_cast<long>(f.count * f.bytesperglyph));
        table = 4 + f.count * f.bytesperglyph;
        // Each glyph has a list of 16-bit little-endian code points that 0xFFFF ends. The marker
        // 0xFFFE is stepped over, as it is no character. With nothing behind the glyphs the loop
        // does not run and unimap stays empty.
        for (std::size_t g = 0; g < f.count && table + 1 < b.size(); ++g) {
            for (;;) {
                std::uint32_t u =
                    static_cast<unsigned char>(b[table]) | static_cast<unsigned char>(b[table + 1]) << 8;
                table += 2;
                if (u == 0xFFFF || table + 1 >= b.size()) break;
                if (u != 0xFFFE) f.unimap.push_back({u, g});
            }
        }
        return true;
    }
    if (b.size() > 32 && le32(b, 0) == 0x864ab572u) {
        // The glyphs start where the header says it ends, not at a fixed offset.
        std::size_t header = le32(b, 8);
        f.count = le32(b, 16);
        f.bytesperglyph = le32(b, 20);
        f.height = static_cast<int>(le32(b, 24));
        f.width = static_cast<int>(le32(b, 28));
        // Rows are padded to whole bytes: a width of 12 gives (12 + 7) / 8 = 2.
        f.bytesperrow = (static_cast<std::size_t>(f.width) + 7) / 8;
        f.glyphs.assign(b.begin() + static_cast<long>(header),
                        b.begin() + static_cast<long>(header + f.count * f.bytesperglyph));
        table = header + f.count * f.bytesperglyph;
        for (std::size_t g = 0; g < f.count && table < b.size(); ++g) {
            // Here the lists are UTF-8, with 0xFF as the end and 0xFE as a marker. Neither byte
            // can occur in UTF-8, so both can be tested for before decoding.
            while (table < b.size() && static_cast<unsigned char>(b[table]) != 0xFF) {
                if (static_cast<unsigned char>(b[table]) == 0xFE) {
                    ++table;
                    continue;
                }
                f.unimap.push_back({utf8at(b, table), g});
            }
            ++table;
        }
        return true;
    }
    return false;
}

void putbe32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

// The length counts the data alone, while the checksum covers the type and the data. The type must
// have four characters.
void chunk(std::string& out, const char* type, const std::string& data) {
    putbe32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    putbe32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// The screen as a PNG of 16 palette colours, one byte per pixel.
bool writepng(termrun& t, const psffont& f, const std::string& path) {
    const int w = cols * f.width, h = rows * f.height;
    std::string raw;
    raw.reserve(static_cast<std::size_t>((w + 1) * h));
    // Each cell is read from the terminal once, since the loop below comes back to it for every
    // one of its pixels.
    std::vector<std::uint32_t> chars(rows * cols);
    std::vector<int> attrs(rows * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            std::string cell = t.text(r, c, 1);
            std::size_t at = 0;
            // Only the first code point of a cell is drawn; combining marks after it are dropped.
            chars[static_cast<std::size_t>(r * cols + c)] = cell.empty() ? ' ' : utf8at(cell, at);
            int a = t.attr(r, c);
            // A negative attribute is replaced by 7, light grey on black.
            attrs[static_cast<std::size_t>(r * cols + c)] = a < 0 ? 7 : a;
        }
    for (int y = 0; y < h; ++y) {
        raw += '\0';  // no filter
        int r = y / f.height, gy = y % f.height;
        for (int x = 0; x < w; ++x) {
            int c = x / f.width, gx = x % f.width;
            std::size_t i = static_cast<std::size_t>(r * cols + c);
            std::size_t g = f.glyphof(chars[i]);
            // Glyph, then row, then byte within the row: glyph 65 of an 8 by 16 font at gy = 5 is
            // byte 65 * 16 + 5 = 1045.
            std::uint8_t bits = f.glyphs[g * f.bytesperglyph + static_cast<std::size_t>(gy) * f.bytesperrow +
                                         static_cast<std::size_t>(gx / 8)];
            bool on = bits & (0x80 >> (gx % 8));
            // The leftmost pixel is the highest bit. Set bits take the foreground from the low
            // four bits of the attribute, the others the background from the next four: 0x1F draws
            // colour 15 on colour 1.
            raw += static_cast<char>(on ? attrs[i] & 0x0F : (attrs[i] >> 4) & 0x0F);
        }
    }
    // packedsize goes in as the room available and comes back as the length used, hence the resize
    // after compress2.
    uLongf packedsize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedsize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedsize,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return false;
    packed.resize(packedsize);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    putbe32(ihdr, static_cast<std::uint32_t>(w));
    putbe32(ihdr, static_cast<std::uint32_t>(h));
    // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
    ihdr += std::string("\x08\x03\x00\x00\x00", 5);  // 8 bits, palette, deflate, no filter, no interlace
    chunk(png, "IHDR", ihdr);
    std::string plte;
    // The pixels are indexes into this table, so its order must stay that of the PC attributes.
    // PNG wants the palette ahead of the image data.
    for (const auto& rgb : pcrgb) plte.append(reinterpret_cast<const char*>(rgb), 3);
    chunk(png, "PLTE", plte);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    std::ofstream out(path, std::ios::binary);
    out << png;
    return static_cast<bool>(out);
}

// A POP3 mailbox of three messages that holds the second in the middle of its text.
void heldfetch(srvconn& c) {
    c.send("+OK POP3 server ready\r\n");
    for (int i = 0; i < 8; ++i) {
        auto l = c.line();
        if (!l) return;
        if (*l == "STAT") c.send("+OK 3 3072\r\n");
        else if (*l == "RETR 1") c.send("+OK 1024 octets\r\nSubject: one\r\n\r\nfirst\r\n.\r\n");
        else if (*l == "RETR 2") {
            // No line with a single dot follows, so the message stays incomplete and the program
            // remains at "Message 2 of 3" while its screen is read. The 3 comes from the STAT
            // reply.
            c.send("+OK 1024 octets\r\nSubject: two\r\n\r\n");
            c.silence(waitms);
            return;
        } else c.send("+OK\r\n");
    }
}

// Answers by position, whatever the lines say: the first is accepted and the second refused. The
// program must therefore send USER and PASS with no command before them.
void refusedpass(srvconn& c) {
    c.send("+OK POP3 server ready\r\n");
    if (!c.line()) return;
    c.send("+OK\r\n");
    if (!c.line()) return;
    c.send("-ERR [AUTH] Authentication failed.\r\n");
    c.waiteof(waitms);
}

// Runs one program in a directory of its own and draws its screen once the text in shows has
// appeared. Mail directories left empty in fields are replaced by temporary ones; those given are
// kept, so that the form can show them.
bool picture(const psffont& f, const std::string& out, const std::string& prog, const cfgfields& fields,
             const std::string& shows) {
    tmptree t;
    t.mkdir("in");
    t.mkdir("out");
    cfgfields with = fields;
    if (with.popplace.empty()) with.popplace = t.at("in");
    if (with.smtpfiles.empty()) with.smtpfiles = t.at("out");
    writepopcfg(t, with);
    writestack(t, "SOCKDELAY=20\n");
    termrun r(progopts(t, prog));
    if (!r.waittext(shows, waitms)) {
        std::fprintf(stderr, "pictures: %s never showed \"%s\"\n%s\n", prog.c_str(), shows.c_str(),
                     r.screen().c_str());
        return false;
    }
    // The awaited text may appear before the rest of the screen is drawn.
    r.settle(300);
    if (!writepng(r, f, out)) {
        std::fprintf(stderr, "pictures: cannot write %s\n", out.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pictures FONT.psf OUTDIR\n");
        return 64;
    }
    psffont f;
    // A header that announces no glyphs is turned down as well, because writepng indexes the glyph
    // data unchecked.
    if (!loadpsf(argv[1], f) || f.glyphs.empty()) {
        std::fprintf(stderr, "pictures: %s is not a PSF font\n", argv[1]);
        return 66;
    }
    const std::string dir = argv[2];
    cfgfields sample;
    sample.popacct = "joe@pop.example.org";
    sample.poppass = "secret";
    sample.popplace = "/home/joe/mail/in";
    sample.smtphost = "smtp.example.org";
    sample.smtphello = "joe.example.org";
    sample.smtpfiles = "/home/joe/mail/out";
    sample.smtpret = "joe@example.org";
    bool ok = picture(f, dir + "/mailsetup.png", "mailsetup", sample, "Path for outgoing msgs");

    // The server has to exist before the configuration is written, as its address goes into the
    // account.
    scriptsrv fetch(heldfetch);
    cfgfields get;
    get.popacct = "joe@" + fetch.hostport();
    get.poppass = "secret";
    // The call stands left of ok so that this picture is still made after an earlier one failed;
    // the failure is kept for the exit code.
    ok = picture(f, dir + "/mailget.png", "mailget", get, "Retrieving Message 2 of 3...") && ok;

    scriptsrv refuse(refusedpass);
    get.popacct = "joe@" + refuse.hostport();
    ok = picture(f, dir + "/alert.png", "mailget", get, "Press any key to quit.") && ok;
    return ok ? 0 : 1;
}
