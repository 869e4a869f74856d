// SPDX-License-Identifier: MIT
// The one escaping of outside text on its way to a terminal: a table of byte sequences in both
// encodings, and the encoding read from the locale the environment names.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "safetext.h"

namespace {

std::string safe(std::string_view text, textset set) {
    std::string out = "<";  // what is there already stays
    safetext(out, text, set);
    return out.substr(1);
}

struct row {
    const char* what;
    std::string in;
    std::string utf8;   // written in a UTF-8 locale
    std::string bytes;  // in a single-byte one
};

// Sets the locale variables for one case and puts the old values back.
class localevars {
public:
    localevars(const char* all, const char* ctype, const char* lang) {
        set("LC_ALL", all);
        set("LC_CTYPE", ctype);
        set("LANG", lang);
    }
    ~localevars() {
        for (int i = 0; i < 3; ++i) {
            if (old_[i]) setenv(names_[i], old_[i]->c_str(), 1);
            else unsetenv(names_[i]);
        }
    }
    localevars(const localevars&) = delete;
    localevars& operator=(const localevars&) = delete;

private:
    void set(const char* name, const char* value) {
        const char* was = std::getenv(name);
        old_[n_] = was ? std::optional<std::string>(was) : std::nullopt;
        names_[n_++] = name;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    const char* names_[3] = {};
    std::optional<std::string> old_[3];
    int n_ = 0;
};

}  // namespace

TEST(safetext, bytesineachencoding) {
    const row rows[] = {
        {"printable ASCII", "Subject: hello ~ 1+1", "Subject: hello ~ 1+1", "Subject: hello ~ 1+1"},
        {"the backslash", "a\\b", "a\\x5cb", "a\\x5cb"},
        {"C0 controls, NUL and DEL", std::string("\x1b[2J\r\n\t\0\x7f", 9),
         "\\x1b[2J\\x0d\\x0a\\x09\\x00\\x7f", "\\x1b[2J\\x0d\\x0a\\x09\\x00\\x7f"},
        {"raw 0x9B and 0x85",
         "a\x9b"
         "1mb\x85",
         "a\\x9b1mb\\x85", "a\\x9b1mb\\x85"},
        {"U+0085 and U+009B", "\xc2\x85\xc2\x9b", "\\xc2\\x85\\xc2\\x9b", "\xc2\\x85\xc2\\x9b"},
        {"U+0080 and U+009F, the ends of C1", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f",
         "\xc2\\x80\xc2\\x9f"},
        {"U+00A0 and e acute", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"three and four bytes: euro, U+FFFD, an emoji, U+10FFFF",
         "\xe2\x82\xac\xef\xbf\xbd\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\xe2\x82\xac\xef\xbf\xbd\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\xe2\\x82\xac\xef\xbf\xbd\xf0\\x9f\\x98\\x80\xf4\\x8f\xbf\xbf"},
        {"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf",
         "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf",
         "\xc0\xaf\xc1\xbf\xe0\\x80\xaf\xf0\\x80\\x80\xaf"},
        {"surrogates, and the last code point before them", "\xed\xa0\x80\xed\xbf\xbf\xed\x9f\xbf",
         "\\xed\\xa0\\x80\\xed\\xbf\\xbf\xed\x9f\xbf", "\xed\xa0\\x80\xed\xbf\xbf\xed\\x9f\xbf"},
        {"past U+10FFFF, and bytes no sequence starts with", "\xf4\x90\x80\x80\xf5\x80\xff",
         "\\xf4\\x90\\x80\\x80\\xf5\\x80\\xff", "\xf4\\x90\\x80\\x80\xf5\\x80\xff"},
        {"truncated: at the end, before ASCII, before another sequence",
         "\xe2\x82"
         "A\xc3\xc3\xa9\xe2\x82",
         "\\xe2\\x82A\\xc3\xc3\xa9\\xe2\\x82",
         "\xe2\\x82"
         "A\xc3\xc3\xa9\xe2\\x82"},
        {"a continuation byte alone", "a\xa9z", "a\\xa9z", "a\xa9z"},
        {"a control inside a sequence",
         "\xe2\x1b"
         "b",
         "\\xe2\\x1bb", "\xe2\\x1bb"},
        {"latin-1 text", "caf\xe9 \xa9 \xff", "caf\\xe9 \\xa9 \\xff", "caf\xe9 \xa9 \xff"},
        {"nothing", "", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(safe(r.in, textset::utf8), r.utf8);
        EXPECT_EQ(safe(r.in, textset::bytes), r.bytes);
    }
}

// The ASCII set escapes what moves a line or starts a sequence in ASCII, and leaves every byte
// from 0x80 as it is, whether or not it is part of a character.
TEST(safetext, asciisetleaveshighbytes) {
    const std::pair<std::string, std::string> rows[] = {
        {"a\\b", "a\\x5cb"},
        {std::string("\x1b[2J\r\n\t\0\x7f ~", 11), "\\x1b[2J\\x0d\\x0a\\x09\\x00\\x7f ~"},
        {"\x9b\x85\xc2\x9b\xff\xe2\x82", "\x9b\x85\xc2\x9b\xff\xe2\x82"},
        {"", ""},
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(safe(in, textset::ascii), want) << in;
}

// The encoding is the one of the locale for characters the environment names, LC_ALL first; a
// locale that is not installed counts as single-byte. The program's own locale stays as it was.
TEST(safetext, encodingfromthelocale) {
    struct lrow {
        const char *all, *ctype, *lang;
        textset want;
    };
    const lrow rows[] = {
        {"C.UTF-8", nullptr, nullptr, textset::utf8},      {"C", "C.UTF-8", "C.UTF-8", textset::bytes},
        {"POSIX", nullptr, nullptr, textset::bytes},       {nullptr, "C.UTF-8", "C", textset::utf8},
        {nullptr, nullptr, "C.UTF-8", textset::utf8},      {nullptr, nullptr, nullptr, textset::bytes},
        {"xx_XX.UTF-8", nullptr, nullptr, textset::bytes},  // not installed
    };
    for (const lrow& r : rows) {
        SCOPED_TRACE(std::string(r.all ? r.all : "-") + " " + (r.ctype ? r.ctype : "-") + " " +
                     (r.lang ? r.lang : "-"));
        localevars v(r.all, r.ctype, r.lang);
        EXPECT_EQ(localeset(), r.want);
        EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    }
}
