// SPDX-License-Identifier: MIT
// The queue scan, the open of what it found, the ".POP" name of a returned file, and what
// returning and removing do.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alarmbound.h"
#include "mailfile.h"
#include "mailqueue.h"
#include "ptyterm.h"
#include "retmail.h"
#include "tmptree.h"

namespace {

// Every file the scan of dir gives, in the order it gives them.
std::vector<mailentry> scanall(const std::string& dir) {
    std::vector<mailentry> out;
    mailscan s;
    mailentry e;
    for (bool more = findmail(s, dir, e); more && out.size() < 1000; more = nextmail(s, e)) out.push_back(e);
    return out;
}

std::vector<std::string> names(const std::vector<mailentry>& es) {
    std::vector<std::string> n;
    for (const mailentry& e : es) n.push_back(e.name);
    return n;
}

TEST(mailqueue, prefixandnames) {
    const std::pair<const char*, const char*> prefixes[] = {
        {"", ""}, {"out", "out/"}, {"out/", "out/"}, {"../out", "../out/"}, {"/", "/"}};
    for (auto [dir, want] : prefixes) EXPECT_EQ(dirprefix(dir), want) << dir;

    const std::pair<const char*, bool> smt[] = {{"a.SMT", true},   {"b.smt", true},   {"c.Smt", true},
                                                {"a.b.SMT", true}, {"x.SMTP", false}, {"x.SMT.bak", false},
                                                {"SMT", false},    {".SMT", false},   {".hidden.SMT", false},
                                                {"xSMT", false},   {"x.SM", false},   {"a b.sMt", true}};
    for (auto [name, want] : smt) EXPECT_EQ(smtname(name), want) << name;
}

// Entries that are regular files themselves with an SMT name in any case. Hidden files,
// directories, a FIFO and every symbolic link (to a regular file, to a FIFO, to a directory,
// dangling) are passed over; none of them is opened, so the FIFO holds nothing up.
TEST(mailqueue, scan) {
    alarmbound bound;
    tmptree t;
    t.mkdir("q");
    for (const char* n : {"a.SMT", "b.smt", "c.Smt", "d.txt", ".hidden.SMT", "e.SMTX"})
        t.write(std::string("q/") + n, "x\n");
    t.write("elsewhere", "x\n");
    t.mkdir("q/dir.SMT");
    ASSERT_EQ(mkfifo(t.at("q/pipe.SMT").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(t.at("fifo").c_str(), 0644), 0);
    const std::pair<const char*, const char*> links[] = {{"elsewhere", "link.SMT"},
                                                         {"fifo", "fifolink.SMT"},
                                                         {"q", "dirlink.SMT"},
                                                         {"nothing", "dangling.SMT"},
                                                         {"q/a.SMT", "samedir.SMT"}};
    for (auto [to, name] : links)
        ASSERT_EQ(symlink(t.at(to).c_str(), t.at(std::string("q/") + name).c_str()), 0) << name;

    const std::string longname = std::string(200, 'n') + ".SMT";  // no 8.3 or 12-character limit
    t.write("q/" + longname, "x\n");
    std::vector<std::string> want = {"a.SMT", "b.smt", "c.Smt", longname};
    std::sort(want.begin(), want.end());
    for (const std::string& dir : {t.at("q"), t.at("q") + "/"}) {
        std::vector<mailentry> got = scanall(dir);
        std::vector<std::string> n = names(got);
        std::sort(n.begin(), n.end());
        EXPECT_EQ(n, want) << dir;
        for (const mailentry& e : got) {
            EXPECT_EQ(e.path, t.at("q/" + e.name));
            struct stat st {};
            ASSERT_EQ(lstat(e.path.c_str(), &st), 0);
            EXPECT_EQ(e.id, idof(st)) << e.name;  // the identity of the file the scan saw
        }
    }

    // The order is the directory's own: the entries readdir gives, filtered, unsorted.
    std::vector<std::string> raw;
    DIR* d = opendir(t.at("q").c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* de = readdir(d))
        if (std::find(want.begin(), want.end(), de->d_name) != want.end()) raw.push_back(de->d_name);
    closedir(d);
    EXPECT_EQ(names(scanall(t.at("q"))), raw);
}

// The name changes between the scan and the open: openmail takes only the very regular file the
// scan saw, opens nothing else (not even a link to that same file), never waits on a FIFO, and
// leaves whatever now stands under the name as it is. A name that is gone cannot be opened.
TEST(mailqueue, changedafterscan) {
    struct swapcase {
        const char* what;
        std::function<void(const tmptree&)> swap;  // changes q/x.SMT after the scan
        mailopen want;
    };
    auto over = [](const tmptree& t, const std::string& from) {
        ASSERT_EQ(rename(t.at(from).c_str(), t.at("q/x.SMT").c_str()), 0) << from;
    };
    const swapcase cases[] = {
        {"unchanged", [](const tmptree&) {}, mailopen::opened},
        {"another file renamed over it",
         [&](const tmptree& t) {
             t.write("q/.new", "other@x.org\nx\nother\n");
             over(t, "q/.new");
         },
         mailopen::notscanned},
        {"a link to another file renamed over it",
         [&](const tmptree& t) {
             ASSERT_EQ(symlink(t.at("secret").c_str(), t.at("q/.l").c_str()), 0);
             over(t, "q/.l");
         },
         mailopen::notscanned},
        {"a link to the very file it was",
         [&](const tmptree& t) {
             ASSERT_EQ(link(t.at("q/x.SMT").c_str(), t.at("kept").c_str()), 0);
             ASSERT_EQ(symlink(t.at("kept").c_str(), t.at("q/.l").c_str()), 0);
             over(t, "q/.l");
         },
         mailopen::notscanned},
        {"a FIFO renamed over it",
         [&](const tmptree& t) {
             ASSERT_EQ(mkfifo(t.at("q/.f").c_str(), 0666), 0);
             over(t, "q/.f");
         },
         mailopen::notscanned},
        {"a socket renamed over it",
         [&](const tmptree& t) {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             const std::string p = t.at("q/.s");
             ASSERT_LT(p.size(), sizeof a.sun_path);
             std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
             EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             close(fd);
             over(t, "q/.s");
         },
         mailopen::notscanned},
        {"a directory in its place",
         [](const tmptree& t) {
             ASSERT_EQ(unlink(t.at("q/x.SMT").c_str()), 0);
             t.mkdir("q/x.SMT");
         },
         mailopen::notscanned},
        {"removed", [](const tmptree& t) { ASSERT_EQ(unlink(t.at("q/x.SMT").c_str()), 0); },
         mailopen::cantopen},
    };
    alarmbound bound;
    static mailfile f;
    for (const swapcase& c : cases) {
        SCOPED_TRACE(c.what);
        tmptree t;
        t.mkdir("q");
        t.write("q/x.SMT", "to@x.org\nx\nbody\n");
        t.write("secret", "root:x:0:0\nline two\nsecret\n");
        mailscan s;
        mailentry e;
        ASSERT_TRUE(findmail(s, t.at("q"), e));
        c.swap(t);
        struct stat before {};
        bool there = lstat(e.path.c_str(), &before) == 0;
        char rcpt[rcptmax + 1];
        EXPECT_EQ(openmail(f, e.path.c_str(), e.id, rcpt), c.want);
        closemail(f);
        EXPECT_EQ(rcpt, std::string(c.want == mailopen::opened ? "to@x.org" : ""));
        struct stat after {};
        EXPECT_EQ(lstat(e.path.c_str(), &after) == 0, there);
        if (there) {
            EXPECT_EQ(idof(after), idof(before));
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        EXPECT_EQ(t.read("secret"), "root:x:0:0\nline two\nsecret\n");
    }
}

TEST(mailqueue, emptymissingandcurrent) {
    tmptree t;
    t.mkdir("empty");
    t.write("empty/note.txt", "x");
    EXPECT_TRUE(scanall(t.at("empty")).empty());
    EXPECT_TRUE(scanall(t.at("missing")).empty());

    // An empty directory setting is the current directory; the path is the bare name.
    t.write("here.SMT", "x\n");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(t.path().c_str()), 0);
    std::vector<mailentry> got = scanall("");
    ASSERT_EQ(chdir(old), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "here.SMT");
    EXPECT_EQ(got[0].path, "here.SMT");
}

// Removing or returning each file as it is met disturbs nothing: every file is met once.
TEST(mailqueue, scanwhilechanging) {
    tmptree t;
    t.mkdir("q");
    constexpr int files = 60;
    for (int i = 0; i < files; ++i) t.write("q/m" + std::to_string(i) + ".SMT", "x\n");
    std::vector<std::string> met;
    mailscan s;
    mailentry e;
    for (bool more = findmail(s, t.at("q"), e); more && met.size() < 2 * files; more = nextmail(s, e)) {
        met.push_back(e.name);
        if (met.size() % 2) delmail(e.path);
        else EXPECT_TRUE(popfile(e.path));
    }
    std::sort(met.begin(), met.end());
    EXPECT_EQ(met.size(), static_cast<std::size_t>(files));
    EXPECT_EQ(std::unique(met.begin(), met.end()), met.end());
    EXPECT_EQ(t.list("q").size(), static_cast<std::size_t>(files / 2));
}

TEST(retmail, popname) {
    const std::pair<const char*, const char*> cases[] = {{"a.b.SMT", "a.b.POP"},
                                                         {"x.smt", "x.POP"},
                                                         {"out/ABC.Smt", "out/ABC.POP"},
                                                         {"../out/ABC.SMT", "../out/ABC.POP"},
                                                         {"dir.d/m.SMT", "dir.d/m.POP"}};
    for (auto [from, to] : cases) EXPECT_EQ(popname(from), to) << from;
}

// A returned file takes its ".POP" name, never over an existing one; a delivered file goes
// whatever its mode bits.
TEST(retmail, returnandremove) {
    tmptree t;
    t.write("a.b.smt", "mine\n");
    EXPECT_TRUE(popfile(t.at("a.b.smt")));
    EXPECT_FALSE(t.exists("a.b.smt"));
    EXPECT_EQ(t.read("a.b.POP"), "mine\n");

    const std::string longname = std::string(240, 'l') + ".Smt";
    t.write(longname, "long\n");
    EXPECT_TRUE(popfile(t.at(longname)));
    EXPECT_EQ(t.read(std::string(240, 'l') + ".POP"), "long\n");

    t.write("x.SMT", "queued\n");
    t.write("x.POP", "retrieved mail\n");
    EXPECT_FALSE(popfile(t.at("x.SMT")));
    EXPECT_EQ(t.read("x.SMT"), "queued\n");
    EXPECT_EQ(t.read("x.POP"), "retrieved mail\n");

    t.write("ro.SMT", "read-only\n", 0444);
    delmail(t.at("ro.SMT"));
    EXPECT_FALSE(t.exists("ro.SMT"));
}

}  // namespace
