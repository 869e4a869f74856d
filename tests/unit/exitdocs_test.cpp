// SPDX-License-Identifier: MIT
// The exit codes the documents give are the programs' own: the EXIT STATUS section of every man
// page, the README's table and the network programs' --help, each read from its file and held
// against the failure map of the frame (failcode) and the codes of names.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "names.h"
#include "netargs.h"
#include "runfail.h"

namespace {

using codes = std::set<int>;

std::string source(const std::string& rel) {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/" + rel);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of text from the line that begins with start to the next line that begins with end.
// (The line starts are searched for with their line feed appended to, not put in front of, a
// temporary: GCC 12 at -O3 takes that insert for an overlapping copy.)
std::string section(const std::string& text, std::string_view start, std::string_view end) {
    std::string head = "\n";
    head += start;
    std::size_t at = text.find(head);
    if (at == std::string::npos) return "";
    std::size_t from = text.find('\n', at + 1);
    std::string tail = "\n";
    tail += end;
    std::size_t to = text.find(tail, from);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Every number in text that stands as a word of its own (not the 3 of "POP3").
codes numbers(std::string_view text) {
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    codes out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        while (i < text.size() && alnum(text[i])) ++i;
        std::string_view word = text.substr(start, i - start);
        if (!word.empty() &&
            std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
            out.insert(std::stoi(std::string(word)));
        if (i == start) ++i;
    }
    return out;
}

// The codes of an EXIT STATUS list: the ".It N" lines; for a page that is no program, every
// number in the section but those of cross-references (".Xr mailget 1").
codes manpage(const std::string& page, bool program) {
    std::string sec = section(source("man/" + page), ".Sh EXIT STATUS", ".Sh ");
    codes out;
    std::size_t at = 0;
    while (at < sec.size()) {
        std::size_t eol = sec.find('\n', at);
        std::string_view line =
            std::string_view(sec).substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? sec.size() : eol + 1;
        if (program ? line.starts_with(".It ") : !line.starts_with(".Xr ")) {
            codes n = numbers(line);
            out.insert(n.begin(), n.end());
        }
    }
    return out;
}

// Every failure a network run can record.
constexpr runfail failures[] = {runfail::none,  runfail::returned,  runfail::nohost,    runfail::noconnect,
                                runfail::tls,   runfail::localfile, runfail::temporary, runfail::badreply,
                                runfail::login, runfail::config,    runfail::mailopt,   runfail::nomail};

// The failures only one program records: a file given back (mailput), no mail found by a check
// (mailget).
bool recordedby(netprog prog, runfail f) {
    if (f == runfail::returned) return prog == netprog::put;
    if (f == runfail::nomail) return prog == netprog::get;
    return true;
}

// A network program's codes: the failure map, and the frame's own stops before and beside it.
codes netcodes(netprog prog) {
    codes out = {exitnowin, exitnostack, exitnotrace, exitusage};
    for (runfail f : failures)
        if (recordedby(prog, f)) out.insert(failcode(f));
    return out;
}

const codes setupcodes = {exitdone, exitnowin, exitnoformwin, exitnoform, exitusage, exitioerr, exitconfig};

}  // namespace

TEST(exitdocs, manpagesagreewiththeprograms) {
    EXPECT_EQ(manpage("mailget.1", true), netcodes(netprog::get));
    EXPECT_EQ(manpage("mailput.1", true), netcodes(netprog::put));
    EXPECT_EQ(manpage("mailsetup.1", true), setupcodes);
    // The settings files' pages name the codes their faults end a run with.
    EXPECT_EQ(manpage("pop.cfg.5", false), codes({failcode(runfail::config)}));
    EXPECT_EQ(manpage("mailopt.cfg.5", false), codes({failcode(runfail::mailopt), failcode(runfail::tls)}));
    EXPECT_EQ(manpage("wattcp.cfg.5", false), codes({exitnotrace}));
}

TEST(exitdocs, readmeandhelpagreewiththeprograms) {
    // The README's table: one row per code of any of the three programs.
    std::string table = section(source("README.md"), "| code | when |", "\n");
    codes rows;
    std::size_t at = 0;
    while ((at = table.find("\n| ", at)) != std::string::npos) {
        at += 3;
        std::size_t end = table.find(" |", at);
        if (std::isdigit(static_cast<unsigned char>(table[at])))
            rows.insert(std::stoi(table.substr(at, end - at)));
    }
    codes all = netcodes(netprog::put);
    const codes get = netcodes(netprog::get);
    all.insert(get.begin(), get.end());
    all.insert(setupcodes.begin(), setupcodes.end());
    EXPECT_EQ(rows, all);

    for (netprog p : {netprog::get, netprog::put}) {
        std::string usage = netusage(p);
        std::size_t from = usage.find("Exit codes: ");
        ASSERT_NE(from, std::string::npos);
        codes listed = numbers(usage.substr(from, usage.find("(see", from) - from));
        codes want = netcodes(p);
        want.erase(exitnowin);  // --help names the codes of a run, not a terminal that cannot be used
        want.erase(exitnotrace);
        EXPECT_EQ(listed, want) << usage;
    }
}
