// SPDX-License-Identifier: MIT
// The receive rules of the line session, fed the way the socket feeds them: in chunks of any
// size, lines taken as soon as they are ready. Every case must come out the same whatever the
// chunking, so each one runs whole, in odd-sized chunks and one byte at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "linebuf.h"

namespace {

struct piece {
    std::string text;
    bool ended;
    bool operator==(const piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const piece& p) {
    return os << '"' << p.text.substr(0, 20) << (p.text.size() > 20 ? "..." : "") << "\" (" << p.text.size()
              << (p.ended ? ", ended)" : ", piece)");
}

struct outcome {
    std::vector<piece> got;
    std::size_t left;  // bytes still in the buffer, no line ready
};

// Feeds input in chunks and takes every line as soon as it is ready. With bodyafter, the buffer
// switches to body mode once that many lines have been taken (0: from the start).
// With minroom, every read must be given at least that much room.
outcome feed(std::string_view input, std::size_t chunk, int bodyafter = -1, std::size_t minroom = 0) {
    linebuf b{};
    if (bodyafter == 0) lbsetmode(b, lbmode::body);
    outcome o{{}, 0};
    std::size_t pos = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        while (lbready(b)) {
            char out[rlinemax + 2];
            std::memset(out, '#', sizeof out);
            bool ended = true;
            std::size_t n = lbtake(b, out, &ended);
            EXPECT_LE(n, rlinemax);
            EXPECT_EQ(out[n], '\0');
            o.got.push_back({std::string(out, n), ended});
            if (bodyafter > 0 && o.got.size() == static_cast<std::size_t>(bodyafter))
                lbsetmode(b, lbmode::body);
        }
        if (pos == input.size()) break;
        std::span<char> room = lbroom(b);
        EXPECT_FALSE(room.empty()) << "full buffer with no line ready";
        EXPECT_GE(room.size(), minroom) << "at byte " << pos;
        if (room.empty()) break;
        std::size_t n = std::min({chunk, room.size(), input.size() - pos});
        std::memcpy(room.data(), input.data() + pos, n);
        lbfill(b, n);
        pos += n;
    }
    o.left = lbcount(b);
    return o;
}

std::string xs(std::size_t n) { return std::string(n, 'x'); }

std::vector<piece> pieces(std::size_t total) {
    std::vector<piece> v;
    for (; total > rlinemax; total -= rlinemax) v.push_back({xs(rlinemax), false});
    v.push_back({xs(total), true});
    return v;
}

struct rxcase {
    const char* name;
    std::string input;
    std::vector<piece> want;
    std::size_t left;
};

std::vector<rxcase> rxcases() {
    using namespace std::string_literals;
    return {
        {"crlf lines", "+OK ready\r\nsecond\r\n", {{"+OK ready", true}, {"second", true}}, 0},
        {"cr nul", "one\r\0two\r\0"s, {{"one", true}, {"two", true}}, 0},
        {"cr nul lf", "one\r\0\ntwo\r\n"s, {{"one", true}, {"two", true}}, 0},
        {"empty line", "a\r\n\r\nb\r\n", {{"a", true}, {"", true}, {"b", true}}, 0},
        {"bare cr", "a\rb\r", {{"a", true}, {"b", true}}, 0},
        {"lf at front", "\nabc\r\n", {{"abc", true}}, 0},
        {"nul at front", "\0abc\r\n"s, {{"abc", true}}, 0},
        {"lf lines before a cr", "a\nb\r\n", {{"a", true}, {"b", true}}, 0},
        {"lf only never completes", "abc\ndef\n", {}, 8},
        {"text without end waits", "+OK no end yet", {}, 14},
        {"511 whole", xs(511) + "\r\n", {{xs(511), true}}, 0},
        {"512 in two", xs(512) + "\r\n", pieces(512), 0},
        {"600 in pieces", xs(600) + "\r\n", pieces(600), 0},
        {"1022 no empty tail", xs(1022) + "\r\n", pieces(1022), 0},
        {"5000 in pieces", xs(5000) + "\r\n" + "next\r\n",
         [] {
             auto v = pieces(5000);
             v.push_back({"next", true});
             return v;
         }(),
         0},
        {"511 without cr waits for its end", xs(511), {}, 511},
        {"512 without cr gives a piece", xs(512), {{xs(511), false}}, 1},
        {"lf ends a long run", xs(300) + "\n" + xs(300) + "\r\n", {{xs(300), true}, {xs(300), true}}, 0},
    };
}

TEST(linebuf, receivecases) {
    for (const auto& c : rxcases()) {
        for (std::size_t chunk : {std::size_t{rbufsize}, std::size_t{7}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            outcome o = feed(c.input, chunk);
            EXPECT_EQ(o.got, c.want);
            EXPECT_EQ(o.left, c.left);
        }
    }
}

// A message body: only CR LF ends a line. A lone CR, CR NUL and a lone LF are data of their
// line, whatever the chunking, so that a "." behind one of them can never end the message.
std::vector<rxcase> bodycases() {
    using namespace std::string_literals;
    return {
        {"crlf lines", "one\r\n\r\n.\r\n", {{"one", true}, {"", true}, {".", true}}, 0},
        {"lone cr", "abc\r.\r\n+OK x\r\n", {{"abc\r.", true}, {"+OK x", true}}, 0},
        {"cr nul", "abc\r\0.\r\n"s, {{"abc\r\0."s, true}}, 0},
        {"lone lf", "abc\n.\r\n\n.\r\n", {{"abc\n.", true}, {"\n.", true}}, 0},
        {"cr cr lf", "a\r\r\n", {{"a\r", true}}, 0},
        {"nul at a line's front stays", "x\r\n\0abc\r\n"s, {{"x", true}, {"\0abc"s, true}}, 0},
        {"a cr at the end waits for what follows", "abc\r", {}, 4},
        {"lf lines never complete", "abc\ndef\n", {}, 8},
        {"511 whole", xs(511) + "\r\n", {{xs(511), true}}, 0},
        {"510 and crlf", xs(510) + "\r\n", {{xs(510), true}}, 0},
        {"512 in two", xs(512) + "\r\n", pieces(512), 0},
        {"5000 in pieces", xs(5000) + "\r\n", pieces(5000), 0},
        {"cr at a piece's edge is data", xs(510) + "\rx\r\n", {{xs(510) + "\r", false}, {"x", true}}, 0},
        {"512 without crlf gives no piece yet", xs(512), {}, 512},
        {"513 without crlf gives a piece", xs(513), {{xs(511), false}}, 2},
    };
}

TEST(linebuf, bodycases) {
    for (const auto& c : bodycases()) {
        for (std::size_t chunk : {std::size_t{rbufsize}, std::size_t{7}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            outcome o = feed(c.input, chunk, 0);
            EXPECT_EQ(o.got, c.want);
            EXPECT_EQ(o.left, c.left);
        }
    }
}

// The switch after a reply line: the LF of the reply's line end is dropped by the reply rules;
// from there on the body rules hold.
TEST(linebuf, replythenbody) {
    using namespace std::string_literals;
    const std::string input = "+OK 9 octets\r\n\nx\r.\r\n.\r\n"s;
    for (std::size_t chunk : {std::size_t{rbufsize}, std::size_t{3}, std::size_t{1}}) {
        SCOPED_TRACE(chunk);
        outcome o = feed(input, chunk, 1);
        EXPECT_EQ(o.got, (std::vector<piece>{{"+OK 9 octets", true}, {"\nx\r.", true}, {".", true}}));
        EXPECT_EQ(o.left, 0u);
    }
}

// Input as reads of rreadmin bytes take it, with what is to stand at a read's edge placed there:
// lines of filler up to a given byte, then the text of the case.
struct reads {
    std::string input;
    std::vector<piece> want;
    void fillto(std::size_t end) {
        while (input.size() < end) {
            std::size_t len = std::min<std::size_t>(end - input.size(), 78) - 2;
            if (end - input.size() - (len + 2) == 1) --len;  // never a 1-byte gap: no line is that short
            input += std::string(len, 'y') + "\r\n";
            want.push_back({std::string(len, 'y'), true});
        }
    }
};

// Lines that cross the edge between two reads of 64 KiB come out as if they had come in one: a
// short line, a long one in pieces, a CR as the read's last byte with its LF (or, in a body, the
// rest of the line) in the next. Every read is given the 64 KiB at least.
TEST(linebuf, linesacrossreads) {
    using namespace std::string_literals;
    struct edgecase {
        const char* name;
        lbmode mode;
        std::size_t before;  // the case's text starts this many bytes before the read's edge
        std::string text;
        std::vector<piece> want;
    };
    const std::vector<edgecase> cases = {
        {"short line", lbmode::body, 30, xs(76) + "\r\n", {{xs(76), true}}},
        {"long line", lbmode::body, 300, xs(1000) + "\r\n", pieces(1000)},
        {"cr lf split", lbmode::body, 3, "ab\r\nnext\r\n", {{"ab", true}, {"next", true}}},
        {"lone cr at the edge", lbmode::body, 3, "ab\r.\r\n", {{"ab\r.", true}}},
        {"reply cr lf split", lbmode::reply, 3, "ab\r\nnext\r\n", {{"ab", true}, {"next", true}}},
        {"reply cr nul split", lbmode::reply, 3, "ab\r\0next\r\n"s, {{"ab", true}, {"next", true}}},
    };
    for (const auto& c : cases) {
        for (std::size_t edge : {rreadmin, 2 * rreadmin}) {
            reads r;
            r.fillto(edge - c.before);
            r.input += c.text;
            r.want.insert(r.want.end(), c.want.begin(), c.want.end());
            r.fillto(3 * rreadmin + 100);
            for (std::size_t chunk : {rreadmin, rbufsize, std::size_t{4093}}) {
                SCOPED_TRACE(std::string(c.name) + ", edge " + std::to_string(edge) + ", chunk " +
                             std::to_string(chunk));
                outcome o = feed(r.input, chunk, c.mode == lbmode::body ? 0 : -1, rreadmin);
                EXPECT_EQ(o.got, r.want);
                EXPECT_EQ(o.left, 0u);
            }
        }
    }
}

// A body read as mailget reads it: at a line's start every run of whole lines at once, else one
// line or piece. bytes is everything taken (the lines with their CR LF); dotlines the lines taken
// one by one at a line's start that begin with a period, which a run must leave to the line rules.
struct runsout {
    std::string bytes;
    std::vector<std::string> dotlines;
};

runsout feedruns(std::string_view input, std::size_t chunk) {
    linebuf b{};
    lbsetmode(b, lbmode::body);
    runsout o;
    bool start = true;
    std::size_t pos = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        while (lbready(b)) {
            if (start) {
                std::string_view run = lbrun(b);
                if (!run.empty()) {
                    EXPECT_EQ(run.substr(run.size() - 2), "\r\n");
                    EXPECT_NE(run[0], '.');
                    for (std::size_t at = run.find("\r\n"); at + 2 < run.size();
                         at = run.find("\r\n", at + 2))
                        EXPECT_NE(run[at + 2], '.') << "a line with a period at its start inside a run";
                    o.bytes += run;
                    continue;
                }
            }
            bool ended = true;
            std::string_view line = lbview(b, &ended);
            if (start && !line.empty() && line[0] == '.') o.dotlines.emplace_back(line);
            o.bytes += std::string(line) + (ended ? "\r\n" : "");
            start = ended;
        }
        if (pos == input.size()) break;
        std::span<char> room = lbroom(b);
        if (room.empty()) break;
        std::size_t n = std::min({chunk, room.size(), input.size() - pos});
        std::memcpy(room.data(), input.data() + pos, n);
        lbfill(b, n);
        pos += n;
    }
    EXPECT_EQ(lbcount(b), 0u);
    return o;
}

// Runs take exactly the bytes that came and stop at every line that begins with a period (the end
// mark, a stuffed line), but not at a period behind a lone LF or CR, which is inside its line;
// long lines and lines across 64 KiB reads alike, whatever the chunking.
TEST(linebuf, runsofwholelines) {
    using namespace std::string_literals;
    struct runcase {
        const char* name;
        std::string input;
        std::vector<std::string> dotlines;
    };
    reads big;
    for (int i = 0; i < 3; ++i) {
        big.fillto(big.input.size() + rreadmin - 40);
        big.input += "..stuffed at " + std::to_string(i) + "\r\n";
    }
    big.fillto(big.input.size() + 1000);
    big.input += ".\r\n";
    const std::vector<runcase> cases = {
        {"lines and the end", "a\r\nb\r\n\r\n.\r\n", {"."}},
        {"a stuffed line", "x\r\n..y\r\nz\r\n.\r\n", {"..y", "."}},
        {"period behind a lone lf", "a\n.b\r\n\n.\r\n.\r\n", {"."}},
        {"period behind a lone cr", "a\r.b\r\n.\r\n", {"."}},
        {"nul and empty lines", "\r\n\0.x\r\n\r\n.\r\n"s, {"."}},
        {"long lines", xs(2000) + "\r\n." + xs(700) + "\r\n" + xs(511) + "\r\n.\r\n", {"." + xs(510), "."}},
        {"across 64 KiB reads", big.input, {"..stuffed at 0", "..stuffed at 1", "..stuffed at 2", "."}},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {rreadmin, std::size_t{4093}, std::size_t{7}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            runsout o = feedruns(c.input, chunk);
            EXPECT_EQ(o.bytes, c.input);
            EXPECT_EQ(o.dotlines, c.dotlines);
        }
    }
}

// The buffer never holds more than its rbufsize bytes, and space freed by taken lines is reused.
TEST(linebuf, roomisreclaimed) {
    linebuf b{};
    std::string line = xs(100) + "\r\n";
    std::size_t total = 0;
    for (int i = 0; i < 200; ++i) {
        std::span<char> room = lbroom(b);
        ASSERT_GE(room.size(), line.size()) << "after " << total << " lines";
        std::memcpy(room.data(), line.data(), line.size());
        lbfill(b, line.size());
        ASSERT_LE(lbcount(b), rbufsize);
        char out[rlinemax + 2];
        ASSERT_TRUE(lbready(b));
        ASSERT_EQ(lbtake(b, out, nullptr), 100u);
        ++total;
    }
}

}  // namespace
