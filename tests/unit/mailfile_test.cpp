// SPDX-License-Identifier: MIT
// The reading rules of a queued message file, on small fixture files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mailfile.h"
#include "ptyterm.h"
#include "tmptree.h"

using namespace std::string_literals;

namespace {

// Writes small mail files into a temporary tree, runs the reader over them and compares what it
// hands back. readall does openmail, then mailline until the end, then closemail, and gathers the
// outcome in a readout with the pieces of a line joined again. The table test and the large-file
// test compare whole lines through it, while the pieces test calls the reader itself to see where
// a line is cut.
struct readout {
    mailopen open;
    std::string rcpt;
    std::vector<std::string> lines;  // whole lines, pieces joined
};

// The identity of the file at path as the queue scan takes it; none when there is nothing.
fileid idat(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link would give its own identity, not its
    // target's.
    return lstat(path.c_str(), &st) == 0 ? idof(st) : fileid{};
}

// Opens path and reads the whole text, checking on the way that every piece fits its room and
// that the first/ended marks of the pieces fit together.
readout readall(const std::string& path) {
    // One object serves every call, so each open must start afresh whatever the file before it
    // left behind, a refused open included.
    static mailfile f;
    readout r;
    char rcpt[rcptmax + 1];
    r.open = openmail(f, path.c_str(), idat(path), rcpt);
    // A refused open leaves rcpt and lines empty, which is what the badheader and empty rows of
    // the table expect.
    if (r.open != mailopen::opened) return r;
    r.rcpt = rcpt;
    mailpiece p;
    // True between a piece that did not end its line and the piece that continues it.
    bool inline_ = false;
    // The bound keeps a reader that never reports the end from hanging the test.
    for (int guard = 0; guard < 100000; ++guard) {
        mailread m = mailline(f, p);
        if (m != mailread::piece) {
            // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so
            // cannot stand in a function that returns one.
            EXPECT_EQ(m, mailread::end);
            EXPECT_FALSE(inline_) << "the text ended inside a line";
            break;
        }
        EXPECT_LE(p.len, pieceroom);
        EXPECT_EQ(p.text[p.len], '\0');
        EXPECT_EQ(p.first, !inline_);
        // Only a first piece opens a new entry: 300 characters arriving as 255 and 45 become one
        // line of 300.
        if (p.first) r.lines.emplace_back();
        r.lines.back().append(p.text, p.len);
        inline_ = !p.ended;
    }
    closemail(f);
    return r;
}

const std::string hdr = "to@example.org\nunused\n";
// The lengths lie on both sides of the limits tested, 48/49 and 254/255; 3000 takes twelve pieces,
// eleven of 255 and one of 195.
const std::string x48(48, 'a'), x49(49, 'b'), x254(254, 'c'), x255(255, 'd'), x300(300, 'e'),
    x3000(3000, 'f'), tabs300(300, '\t');
// Adds two characters, so the 48 and 49 in the row titles count only the part before the @.
std::string rcptof(const std::string& local) { return local + "@h"; }

struct filecase {
    const char* what;
    // A std::string, so that a NUL can be part of the file; rows with one need the s suffix, since
    // a plain literal would stop at it.
    std::string bytes;
    mailopen open;
    std::string rcpt;
    std::vector<std::string> lines;
};

TEST(mailfile, readingrules) {
    // The literal after \x1a is split because the "a" of "after" would otherwise be read as
    // another hex digit of the escape.
    const filecase cases[] = {
        {"CR LF line ends",
         "to@example.org\r\nunused\r\nSubject: s\r\n\r\nbody\r\n",
         mailopen::opened,
         "to@example.org",
         {"Subject: s", "", "body"}},
        {"LF line ends",
         "to@example.org\nunused\nSubject: s\n\nbody\n",
         mailopen::opened,
         "to@example.org",
         {"Subject: s", "", "body"}},
        {"a CR inside a line disappears", hdr + "ab\rcd\r\r\n", mailopen::opened, "to@example.org", {"abcd"}},
        {"Ctrl-Z ends the file",
         hdr + "one\ntwo\x1a"
               "after\nmore\n",
         mailopen::opened,
         "to@example.org",
         {"one", "two"}},
        {"NUL ends a line's text",
         hdr + "ab\0cd\nnext\n"s,
         mailopen::opened,
         "to@example.org",
         {"ab", "next"}},
        {"NUL in the recipient line", "r@h\0junk\nx\nm\n"s, mailopen::opened, "r@h", {"m"}},
        {"48-character recipient", rcptof(x48) + "\nx\nm\n", mailopen::opened, rcptof(x48), {"m"}},
        {"49-character recipient read whole", rcptof(x49) + "\nx\nm\n", mailopen::opened, rcptof(x49), {"m"}},
        {"254-character recipient read whole", x254 + "\nx\nm\n", mailopen::opened, x254, {"m"}},
        {"255-character recipient is a bad header", x255 + "\nx\nm\n", mailopen::badheader, "", {}},
        {"300-character recipient is a bad header", x300 + "\r\nx\r\nm\r\n", mailopen::badheader, "", {}},
        {"254-character message line", hdr + x254 + "\nz\n", mailopen::opened, "to@example.org", {x254, "z"}},
        {"255-character message line, no empty line after it",
         hdr + x255 + "\r\nz\r\n",
         mailopen::opened,
         "to@example.org",
         {x255, "z"}},
        {"3000-character message line sent whole",
         hdr + x3000 + "\nz\n",
         mailopen::opened,
         "to@example.org",
         {x3000, "z"}},
        {"leading empty and tab-only lines passed over",
         hdr + "\n\r\n\t\t\n\x01\nH: v\n\n\t\nb\n",
         mailopen::opened,
         "to@example.org",
         {"H: v", "", "\t", "b"}},
        {"a space or a high byte is not blank",
         hdr + " \n\x80\nH\n",
         mailopen::opened,
         "to@example.org",
         {" ", "\x80", "H"}},
        {"a long control-character line is kept",
         hdr + tabs300 + "\nH\n",
         mailopen::opened,
         "to@example.org",
         {tabs300, "H"}},
        {"last line without a line end",
         hdr + "first\nlast",
         mailopen::opened,
         "to@example.org",
         {"first", "last"}},
        {"long last line without a line end", hdr + x300, mailopen::opened, "to@example.org", {x300}},
        {"empty file", "", mailopen::empty, "", {}},
        {"only CRs", "\r\r", mailopen::empty, "", {}},
        {"Ctrl-Z first", "\x1ato@example.org\nx\nm\n", mailopen::empty, "", {}},
        {"one-line file", "to@example.org\n", mailopen::badheader, "", {}},
        {"one line without its end", "to@example.org", mailopen::badheader, "", {}},
        {"two-line file", hdr, mailopen::opened, "to@example.org", {}},
        {"empty second line counts", "to@example.org\n\nm\n", mailopen::opened, "to@example.org", {"m"}},
        {"second line beginning with NUL does not count",
         "r\n\0zz\nline2\nm\n"s,
         mailopen::opened,
         "r",
         {"m"}},
        {"only a NUL line after the recipient", "r\n\0\n"s, mailopen::badheader, "", {}},
        {"long second line never reaches the text", "r\n" + x300 + "\nm\n", mailopen::opened, "r", {"m"}},
    };
    tmptree t;
    int n = 0;
    for (const filecase& c : cases) {
        char name[32];
        // Each row gets a file of its own, f0.SMT, f1.SMT and so on, so nothing carries over from
        // the row before.
        std::snprintf(name, sizeof name, "f%d.SMT", n++);
        t.write(name, c.bytes);
        readout r = readall(t.at(name));
        EXPECT_EQ(r.open, c.open) << c.what;
        EXPECT_EQ(r.rcpt, c.rcpt) << c.what;
        EXPECT_EQ(r.lines, c.lines) << c.what;
    }
}

// How a long line is cut into pieces, so that only a piece is held at a time.
TEST(mailfile, pieces) {
    tmptree t;
    t.write("p.SMT", hdr + x300 + "\n" + std::string(510, 'g') + "\r\n.x\n");
    static mailfile f;
    char rcpt[rcptmax + 1];
    ASSERT_EQ(openmail(f, t.at("p.SMT").c_str(), idat(t.at("p.SMT")), rcpt), mailopen::opened);
    struct want {
        std::size_t len;
        bool first, ended;
    };
    // 300 is cut into 255 and 45. 510 is exactly two full pieces, and the second already carries
    // the ended mark, so no empty piece follows it. The dot of ".x" comes out as it stands, with
    // length 2.
    const want pieces[] = {
        {255, true, false}, {45, false, true}, {255, true, false}, {255, false, true}, {2, true, true}};
    mailpiece p;
    for (const want& w : pieces) {
        ASSERT_EQ(mailline(f, p), mailread::piece);
        EXPECT_EQ(p.len, w.len);
        EXPECT_EQ(p.first, w.first);
        EXPECT_EQ(p.ended, w.ended);
    }
    EXPECT_EQ(mailline(f, p), mailread::end);
    // Asking again after the end must give the end again.
    EXPECT_EQ(mailline(f, p), mailread::end);
    closemail(f);
}

// A text larger than one read of the file comes out whole, CR LF split across reads included.
TEST(mailfile, acrossreads) {
    tmptree t;
    std::string body;
    std::vector<std::string> want;
    for (int i = 0; body.size() < 3 * mailbufsize; ++i) {
        // The length changes from line to line (i = 100 adds three q's), so line ends shift
        // against the read boundaries.
        std::string l = "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'q');
        body += l + "\r\n";
        want.push_back(l);
    }
    t.write("big.SMT", hdr + body);
    readout r = readall(t.at("big.SMT"));
    ASSERT_EQ(r.open, mailopen::opened);
    EXPECT_EQ(r.lines, want);
}

// Nothing there cannot be opened; a directory is not a regular file, so not a queued one.
TEST(mailfile, notopened) {
    tmptree t;
    t.mkdir("d.SMT");
    EXPECT_EQ(readall(t.at("missing.SMT")).open, mailopen::cantopen);
    // Unlike the missing file, the directory has an identity for idat to take, so the refusal is
    // not for want of one.
    EXPECT_EQ(readall(t.at("d.SMT")).open, mailopen::notscanned);
}

}  // namespace
