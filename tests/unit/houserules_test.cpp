// SPDX-License-Identifier: MIT
// The house rules of the code: every source file lives in the folder of its part, a part
// includes only the parts it may use, and every file names its licence. Read from the sources
// themselves, so that a wrong arrow fails here even where the build would let it pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each part's folder and the parts it may include.
const std::map<std::string, std::set<std::string>> mayuse = {
    {"common/sys", {}},
    {"common/record", {"common/sys"}},
    {"common/kit", {"common/sys"}},
    {"common/session", {"common/sys"}},
    {"common/frame", {"common/sys", "common/record", "common/kit", "common/session"}},
    {"mailsetup", {"common/sys", "common/record", "common/kit"}},
    {"mailget", {"common/sys", "common/record", "common/session", "common/frame"}},
    {"mailput", {"common/sys", "common/record", "common/session", "common/frame"}},
};

// Each test folder and the test folders it may include besides its own: the shared support is
// the one place for what more than one kind of test uses, and it leans on no test of any kind.
// A test folder may include any part of the programs; the support only the system-call seam
// (to fake or fail a call) and the settings record.
const std::map<std::string, std::set<std::string>> testuse = {
    {"tests/support", {}},
    {"tests/tools", {"tests/support"}},
    {"tests/unit", {"tests/support", "tests/tools"}},
    {"tests/e2e", {"tests/support", "tests/tools"}},
    {"tests/real", {"tests/support"}},
    {"tests/fuzz", {"tests/support"}},
    {"tests/fuzz/targets", {"tests/fuzz"}},
};
const std::set<std::string> supportuse = {"common/sys", "common/record"};

// The licence line a file must begin with, in its kind's comment form, or "" for a file that is
// not of a kind that takes comments (text, pictures, data). A script's line comes second, after
// its "#!" line.
std::string licenceline(const fs::path& rel, const std::string& first) {
    const std::string id = "SPDX-License-Identifier: MIT";
    const std::string e = rel.extension().string();
    const std::string name = rel.filename().string();
    const std::string top = rel.begin()->string();
    if (e == ".cpp" || e == ".h" || e == ".cc" || e == ".c") return "// " + id;
    if (top == "man" && (e == ".1" || e == ".5")) return ".\\\" " + id;
    if (first.rfind("#!", 0) == 0 || name == "CMakeLists.txt" || e == ".cmake" || e == ".sh" ||
        name == ".gitignore" || name == ".clang-format" || e == ".service" || e == ".timer" ||
        (top == "debian" &&
         (name == "rules" || name == "control" || e == ".install" || e == ".lintian-overrides")))
        return "# " + id;
    return "";
}

bool sourcefile(const fs::path& p) {
    std::string e = p.extension().string();
    return e == ".cpp" || e == ".h" || e == ".cc";
}

// Where each header of a table's folders lives: its name, as the sources include it, to its
// folder.
std::map<std::string, std::string> headers(const fs::path& top,
                                           const std::map<std::string, std::set<std::string>>& table) {
    std::map<std::string, std::string> where;
    for (const auto& [folder, uses] : table)
        for (const auto& e : fs::directory_iterator(top / folder))
            if (e.path().extension() == ".h") where[e.path().filename().string()] = folder;
    return where;
}

// The names of a file's #include "..." lines.
std::vector<std::string> includes(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    for (int n = 0; n < 100000 && std::getline(in, line); ++n) {
        std::size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line.compare(at, 8, "#include") != 0) continue;
        std::size_t open = line.find('"', at);
        std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close != std::string::npos) out.push_back(line.substr(open + 1, close - open - 1));
    }
    return out;
}

// Calls fn(file, header) for each #include "..." of each source file in folder; the files seen.
template <class F>
int eachinclude(const fs::path& top, const std::string& folder, F fn) {
    int files = 0;
    for (const auto& e : fs::directory_iterator(top / folder)) {
        if (!sourcefile(e.path())) continue;
        ++files;
        const std::string from = fs::relative(e.path(), top).string();
        for (const std::string& h : includes(e.path())) fn(from, h);
    }
    return files;
}

}  // namespace

TEST(houserules, everysourceinthefolderofitspart) {
    const fs::path top = QM_SOURCE_DIR;
    std::vector<std::string> stray;
    for (const auto& e : fs::recursive_directory_iterator(top / "common")) {
        if (!e.is_regular_file() || !sourcefile(e.path())) continue;
        std::string part = fs::relative(e.path().parent_path(), top).string();
        if (!mayuse.count(part)) stray.push_back(fs::relative(e.path(), top).string());
    }
    for (const char* prog : {"mailsetup", "mailget", "mailput"})
        for (const auto& e : fs::recursive_directory_iterator(top / prog))
            if (e.is_regular_file() && sourcefile(e.path()) && e.path().parent_path() != top / prog)
                stray.push_back(fs::relative(e.path(), top).string());
    EXPECT_TRUE(stray.empty()) << "outside the folders of the parts: " << ::testing::PrintToString(stray);
}

TEST(houserules, eachpartincludesonlywhatitmayuse) {
    const fs::path top = QM_SOURCE_DIR;
    const std::map<std::string, std::string> where = headers(top, mayuse);
    std::vector<std::string> wrong;
    int files = 0;
    for (const auto& [part, uses] : mayuse)
        files += eachinclude(top, part, [&](const std::string& from, const std::string& h) {
            auto w = where.find(fs::path(h).filename().string());
            if (w == where.end()) wrong.push_back(from + " includes " + h + ", which no part holds");
            else if (w->second != part && !uses.count(w->second))
                wrong.push_back(from + " -> " + w->second + " (" + h + ")");
        });
    EXPECT_GT(files, 40);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// The tests keep to their folders the same way: a header one kind of test shares with another
// stands in tests/support (never "../e2e/..."), and the support uses no test folder.
TEST(houserules, eachtestfolderincludesonlywhatitmayuse) {
    const fs::path top = QM_SOURCE_DIR;
    const std::map<std::string, std::string> parts = headers(top, mayuse);
    const std::map<std::string, std::string> tests = headers(top, testuse);
    std::vector<std::string> wrong;
    int files = 0;
    for (const auto& [folder, uses] : testuse)
        files += eachinclude(top, folder, [&](const std::string& from, const std::string& h) {
            auto t = tests.find(h);
            auto p = parts.find(h);
            if (h.find('/') != std::string::npos) wrong.push_back(from + " includes " + h + " by a path");
            else if (t != tests.end()) {
                if (t->second != folder && !uses.count(t->second))
                    wrong.push_back(from + " -> " + t->second + " (" + h + ")");
            } else if (p == parts.end())
                wrong.push_back(from + " includes " + h + ", which no part or test folder holds");
            else if (folder == "tests/support" && !supportuse.count(p->second))
                wrong.push_back(from + " -> " + p->second + " (" + h + ")");
        });
    for (const auto& e : fs::recursive_directory_iterator(top / "tests")) {
        std::string folder = fs::relative(e.path().parent_path(), top).string();
        if (e.is_regular_file() && sourcefile(e.path()) && !testuse.count(folder))
            wrong.push_back(fs::relative(e.path(), top).string() + " stands in no test folder of the table");
    }
    EXPECT_GT(files, 60);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// Every file of ours that takes comments names its licence in its first line (its second behind
// "#!"), so a file added without it fails here. Build trees (wherever they are, a package
// build's obj-* among them) and debhelper's staging below debian/ are not ours.
TEST(houserules, everyfilenamesitslicence) {
    const fs::path top = QM_SOURCE_DIR;
    std::string missing;
    int checked = 0;
    auto it = fs::recursive_directory_iterator(top);
    for (int n = 0; n < 200000 && it != fs::recursive_directory_iterator(); ++n, ++it) {
        const fs::path rel = fs::relative(it->path(), top);
        if (it->is_directory()) {
            const std::string name = rel.filename().string();
            bool staging = rel.parent_path() == "debian" && name != "source";
            if (name == ".git" || staging || fs::exists(it->path() / "CMakeCache.txt") ||
                (rel.parent_path().empty() && (name.rfind("build", 0) == 0 || name.rfind("obj-", 0) == 0)))
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path());
        std::string first, second;
        std::getline(in, first);
        std::getline(in, second);
        const std::string want = licenceline(rel, first);
        if (want.empty()) continue;
        ++checked;
        const std::string& got = first.rfind("#!", 0) == 0 ? second : first;
        if (got != want) missing.append("\n  ").append(rel.string()).append(", wants: ").append(want);
    }
    EXPECT_GT(checked, 100);
    EXPECT_TRUE(missing.empty()) << "without the licence line first (second behind #!):" << missing;
}
