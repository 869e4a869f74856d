// SPDX-License-Identifier: MIT
// cmake --install into a temporary prefix: the three programs and the five man pages, nothing
// else; each installed page renders, and the page sources are clean at mandoc's WARNING level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "piperun.h"
#include "tmptree.h"

// Skips a test when a tool is missing; under CI it is installed, so there the same case fails
// instead of passing unseen.
#define QM_NEEDTOOL(have, what)                                     \
    do {                                                            \
        if (!(have)) {                                              \
            if (std::getenv("CI")) FAIL() << what << " is missing"; \
            GTEST_SKIP() << what << " is missing";                  \
        }                                                           \
    } while (0)

namespace {

constexpr const char* mandoc = "/usr/bin/mandoc";

const std::vector<std::string> pages = {"man1/mailget.1",     "man1/mailput.1", "man1/mailsetup.1",
                                        "man5/mailopt.cfg.5", "man5/pop.cfg.5", "man5/wattcp.cfg.5"};

// Every regular file below rel, as paths relative to the tree, sorted.
void filesbelow(const tmptree& t, const std::string& rel, std::vector<std::string>& out) {
    for (const std::string& name : t.list(rel)) {
        std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat(t.at(path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) filesbelow(t, path, out);
        else out.push_back(path);
    }
}

// Rendered text without its overstrike (bold "N\bN", underline "_\bx").
std::string plain(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\b' && !out.empty()) out.pop_back();
        else out += c;
    }
    return out;
}

}  // namespace

TEST(install, programsandpages) {
    tmptree t;
    pipeopts inst;
    inst.prog = QM_CMAKE;
    inst.args = {"--install", QM_BUILD_DIR, "--prefix", t.at("usr")};
    pipeout r = piperun(inst, 60000);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    std::vector<std::string> want = {"usr/bin/mailget", "usr/bin/mailput", "usr/bin/mailsetup"};
    for (const std::string& p : pages) want.push_back("usr/share/man/" + p);
    std::vector<std::string> got;
    filesbelow(t, "", got);
    EXPECT_EQ(got, want);
    for (const char* prog : {"mailget", "mailput", "mailsetup"}) {
        pipeopts o;
        o.prog = t.at(std::string("usr/bin/") + prog);
        o.args = {"--version"};
        EXPECT_EQ(piperun(o).out, std::string(prog) + " " + QM_VERSION + "\n");
    }

    QM_NEEDTOOL(access(mandoc, X_OK) == 0, "mandoc");
    for (const std::string& p : pages) {
        SCOPED_TRACE(p);
        pipeopts o;
        o.prog = mandoc;
        o.args = {"-T", "utf8", t.at("usr/share/man/" + p)};
        pipeout page = piperun(o);
        EXPECT_EQ(page.code, 0) << page.err;
        EXPECT_EQ(page.err, "");
        const std::string text = plain(page.out);
        for (const char* part : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
                                 "EXIT STATUS", "SEE ALSO"})
            EXPECT_NE(text.find(std::string("\n") + part + "\n"), std::string::npos) << part;
    }
    // -W after -T lint: the lint mode itself asks for every level, style suggestions too.
    pipeopts lint;
    lint.prog = mandoc;
    lint.args = {"-T", "lint", "-W", "warning"};
    for (const std::string& p : pages)
        lint.args.push_back(std::string(QM_SOURCE_DIR) + "/man/" + p.substr(p.find('/') + 1));
    pipeout l = piperun(lint);
    EXPECT_EQ(l.code, 0) << l.err;
    EXPECT_EQ(l.out, "");
}
