// SPDX-License-Identifier: MIT
// The settings file reader: how bytes become lines, which files are read at all and how much of
// them, and the split of a line into key and value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alarmbound.h"
#include "fdhold.h"
#include "numtext.h"
#include "ptyterm.h"
#include "setfile.h"
#include "tmptree.h"

namespace {

struct gotline {
    std::string path;
    std::size_t number;
    std::string text;
    bool cut;
    bool operator==(const gotline&) const = default;
};

void PrintTo(const gotline& l, std::ostream* os) {
    *os << l.path << ":" << l.number << " [" << l.text.size() << "] \"" << l.text.substr(0, 40) << "\""
        << (l.cut ? " cut" : "");
}

struct collect {
    std::vector<gotline> lines;
    void operator()(const setline& l) {
        lines.push_back({std::string(l.path), l.number, std::string(l.text), l.cut});
    }
};

std::vector<gotline> textlines(const std::string& text) {
    collect c;
    settexteach("t", text, c);
    return c.lines;
}

const std::string x511(setlinemax, 'a'), x512(setlinemax + 1, 'b');

// The line rules, the same for a text in memory and for a file: LF or CR LF ends a line, a lone
// CR inside a line stays, a line over 511 characters gives its first 511 and its tail is passed
// over up to the line end, never taken as a line of its own.
TEST(setfile, lines) {
    struct linecase {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, bool>> lines;  // text, cut; numbered from 1
    };
    const std::string tail =
        std::string(setlinemax - 3, '#') + "A=1" + std::string(setlinemax - 3, ' ') + "B=2";
    const linecase cases[] = {
        {"nothing", "", {}},
        {"LF and CR LF", "one\r\ntwo\nthree\r\n", {{"one", false}, {"two", false}, {"three", false}}},
        {"no line end at the end", "one\nlast", {{"one", false}, {"last", false}}},
        {"a CR at the very end ends the line", "one\r", {{"one", false}}},
        {"empty lines count", "\n\r\n\nx", {{"", false}, {"", false}, {"", false}, {"x", false}}},
        {"a lone CR stays", "a\rb\r\r\n", {{"a\rb\r", false}}},
        {"511 characters are whole", x511 + "\r\nnext", {{x511, false}, {"next", false}}},
        {"512 characters are cut", x512 + "\nnext\n", {{x512.substr(0, setlinemax), true}, {"next", false}}},
        {"the tail of a 2000-character line is no line",
         tail + std::string(2000 - tail.size(), 'z') + "\nC=3\n",
         {{tail.substr(0, setlinemax), true}, {"C=3", false}}},
        {"a long last line without its end", x512, {{x512.substr(0, setlinemax), true}}},
    };
    tmptree t;
    for (const linecase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<gotline> want;
        for (const auto& [text, cut] : c.lines) want.push_back({"t", want.size() + 1, text, cut});
        EXPECT_EQ(textlines(c.text), want);

        t.write("f.cfg", c.text);
        const std::string path = t.at("f.cfg");
        for (gotline& l : want) l.path = path;
        setrun run;
        collect got;
        EXPECT_EQ(setfileeach(run, path.c_str(), got), setread::read);
        EXPECT_EQ(got.lines, want);
    }
}

// Of a file, only its first 64 KiB are read; a line that they cut off is given as far as it goes,
// marked cut. A file of exactly that size is whole.
TEST(setfile, first64kib) {
    tmptree t;
    std::string head;
    for (int i = 0; head.size() + 100 < setbytesmax; ++i) head += numtext("K", i) + " = v\n";
    const std::string exact = head + std::string(setbytesmax - head.size() - 1, 'e') + "\n";
    ASSERT_EQ(exact.size(), setbytesmax);
    struct sizecase {
        const char* what;
        std::string bytes;
        std::string last;
        bool cut;
    };
    const sizecase cases[] = {
        {"exactly 64 KiB", exact, std::string(setbytesmax - head.size() - 1, 'e'), false},
        {"one line beyond", exact + "BEYOND=1\n", std::string(setbytesmax - head.size() - 1, 'e'), false},
        {"a line across the end", head + "ACROSS=" + std::string(200, 'w') + "\nBEYOND=1\n",
         "ACROSS=" + std::string(setbytesmax - head.size() - 7, 'w'), true},
        {"a megabyte beyond", exact + std::string(1 << 20, 'm'),
         std::string(setbytesmax - head.size() - 1, 'e'), false},
    };
    for (const sizecase& c : cases) {
        SCOPED_TRACE(c.what);
        t.write("big.cfg", c.bytes);
        setrun run;
        collect got;
        ASSERT_EQ(setfileeach(run, t.at("big.cfg").c_str(), got), setread::read);
        std::size_t bytes = 0;
        for (const gotline& l : got.lines) bytes += l.text.size() + 1;
        ASSERT_FALSE(got.lines.empty());
        EXPECT_EQ(got.lines.back().text.substr(0, setlinemax), c.last.substr(0, setlinemax));
        EXPECT_EQ(got.lines.back().cut, c.cut);
        EXPECT_EQ(bytes, setbytesmax + (c.cut ? 1 : 0));  // every byte read, and no more
        for (const gotline& l : got.lines) EXPECT_EQ(l.text.find("BEYOND"), std::string::npos);
        EXPECT_EQ(got.lines.size(), textlines(c.bytes).size());
    }
}

// Only regular files are read, each once in a run and no more than 16 in all; a FIFO, a device or
// a directory is not read and holds nothing up.
TEST(setfile, whichfiles) {
    alarmbound bound;
    tmptree t;
    t.write("a.cfg", "A=1\n");
    ASSERT_EQ(mkfifo(t.at("fifo").c_str(), 0644), 0);
    t.mkdir("dir");
    ASSERT_EQ(link(t.at("a.cfg").c_str(), t.at("hard.cfg").c_str()), 0);
    ASSERT_EQ(symlink(t.at("a.cfg").c_str(), t.at("soft.cfg").c_str()), 0);
    struct pathcase {
        std::string path;
        setread want;
    };
    const pathcase cases[] = {
        {t.at("a.cfg"), setread::read},     {t.at("a.cfg"), setread::again},
        {t.at("hard.cfg"), setread::again}, {t.at("soft.cfg"), setread::again},
        {t.at("fifo"), setread::notfile},   {"/dev/zero", setread::notfile},
        {t.at("dir"), setread::notfile},    {t.at("missing"), setread::missing},
    };
    setrun run;
    collect got;
    for (const pathcase& c : cases) EXPECT_EQ(setfileeach(run, c.path.c_str(), got), c.want) << c.path;
    EXPECT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(run.count, 1u);

    // The run's count: 15 more files are read, the 17th is not even opened.
    for (std::size_t i = 1; i <= setfilesmax; ++i) {
        const std::string name = numtext("f", static_cast<long long>(i));
        t.write(name, name + "=x\n");
        EXPECT_EQ(setfileeach(run, t.at(name).c_str(), got),
                  i < setfilesmax ? setread::read : setread::toomany)
            << name;
    }
    EXPECT_EQ(run.count, setfilesmax);
    EXPECT_EQ(got.lines.size(), setfilesmax);
    EXPECT_EQ(setfileeach(run, t.at("missing").c_str(), got), setread::toomany);
}

// A descriptor the caller opened is read from itself, not through its path: a file put in the
// path's place after the open is not what is read. A FIFO's descriptor is refused without a read.
TEST(setfile, opendescriptor) {
    alarmbound bound;
    tmptree t;
    t.write("a.cfg", "OPENED=1\n");
    fdhold fd(::open(t.at("a.cfg").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    t.write("b.cfg", "PLANTED=1\n");
    ASSERT_EQ(rename(t.at("b.cfg").c_str(), t.at("a.cfg").c_str()), 0);
    setrun run;
    collect got;
    EXPECT_EQ(setfdeach(run, fd.get(), "a.cfg", got), setread::read);
    EXPECT_EQ(got.lines, (std::vector<gotline>{{"a.cfg", 1, "OPENED=1", false}}));
    EXPECT_EQ(setfdeach(run, fd.get(), "a.cfg", got), setread::again);

    ASSERT_EQ(mkfifo(t.at("fifo").c_str(), 0644), 0);
    fdhold ff(::open(t.at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(ff.ok());
    EXPECT_EQ(setfdeach(run, ff.get(), "fifo", got), setread::notfile);
    EXPECT_EQ(got.lines.size(), 1u);
}

// A consumer that reads a file from inside its sink shares the run: a file that names itself, or
// two that name each other, are each read once, and the nesting ends at once.
TEST(setfile, nestedreads) {
    alarmbound bound;
    tmptree t;
    std::string self;
    for (int i = 0; i < 60; ++i) self += "SELF\n";
    t.write("self.cfg", self);
    t.write("a.cfg", "B\nfrom a\n");
    t.write("b.cfg", "A\nfrom b\n");
    struct follow {
        setrun* run;
        const tmptree* t;
        int calls = 0;
        std::vector<std::string> lines = {};
        void operator()(const setline& l) {
            lines.push_back(std::string(l.path.substr(l.path.rfind('/') + 1)) + ":" + std::string(l.text));
            std::string name = l.text == "SELF" ? "self.cfg"
                               : l.text == "A"  ? "a.cfg"
                               : l.text == "B"  ? "b.cfg"
                                                : "";
            if (name.empty() || ++calls > 1000) return;
            (void)setfileeach(*run, t->at(name).c_str(), *this);
        }
    };
    setrun run;
    follow f{&run, &t};
    ASSERT_EQ(setfileeach(run, t.at("self.cfg").c_str(), f), setread::read);
    EXPECT_EQ(f.lines.size(), 60u);
    EXPECT_EQ(f.calls, 60);  // 60 opens refused as again, no reading beyond

    setrun pair;
    follow g{&pair, &t};
    ASSERT_EQ(setfileeach(pair, t.at("a.cfg").c_str(), g), setread::read);
    EXPECT_EQ(g.lines, (std::vector<std::string>{"a.cfg:B", "b.cfg:A", "b.cfg:from b", "a.cfg:from a"}));
}

TEST(setfile, split) {
    struct splitcase {
        const char* line;
        setform form;
        const char* key;
        const char* value;     // setsplit's
        const char* rawvalue;  // setsplitraw's
    };
    const splitcase cases[] = {
        {"KEY=value", setform::pair, "KEY", "value", "value"},
        {"  Key  =  a value  ", setform::pair, "Key", "a value", "  a value  "},
        {"K = v # comment", setform::pair, "K", "v", " v # comment"},
        {"K = v;comment", setform::pair, "K", "v", " v;comment"},
        {"K = \" quoted # not a comment ; \" # comment", setform::pair, "K", "quoted # not a comment ;",
         " \" quoted # not a comment ; \" # comment"},
        {"K = \"half", setform::pair, "K", "\"half", " \"half"},
        {"K=", setform::pair, "K", "", ""},
        {"K = \"\"", setform::pair, "K", "", " \"\""},
        {"K = a = b", setform::pair, "K", "a = b", " a = b"},
        {"K\t=\tv\t", setform::pair, "K", "v", "\tv\t"},
        {"", setform::blank, "", "", ""},
        {"   \t ", setform::blank, "", "", ""},
        {"# K = v", setform::blank, "", "", ""},
        {"   ; K = v", setform::blank, "", "", ""},
        {"just words", setform::bad, "", "", ""},
        {"K v # = w", setform::bad, "", "", ""},
        {"= v", setform::bad, "", "", ""},
        {"  = v", setform::bad, "", "", ""},
    };
    for (const splitcase& c : cases) {
        SCOPED_TRACE(c.line);
        setpair p{"stale", "stale"};
        EXPECT_EQ(setsplit(c.line, p), c.form);
        EXPECT_EQ(p.key, c.key);
        EXPECT_EQ(p.value, c.value);
        setpair r{"stale", "stale"};
        EXPECT_EQ(setsplitraw(c.line, r), c.form);
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.value, c.rawvalue);
    }
}

}  // namespace
