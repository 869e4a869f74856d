// SPDX-License-Identifier: MIT
// Message file names and their safe storage: the draw mapping, exclusive creation, collisions,
// buffered writes, the rename into place and the removal of temporary files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <signal.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dirpath.h"
#include "dropfile.h"
#include "dropname.h"
#include "journal.h"
#include "randdraw.h"

namespace fs = std::filesystem;

namespace {

// A directory of its own for each test, removed afterwards.
class dropdir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qmdropXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        names.clear();
        next = 0;
    }
    void TearDown() override { fs::remove_all(dir); }

    void put(const std::string& name, const std::string& bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }
    std::string get(const std::string& name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::set<std::string> entries() {
        std::set<std::string> s;
        for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
        return s;
    }

    std::string dir;
    static std::vector<std::string> names;  // what the scripted draw hands out, in order
    static std::size_t next;
    static void scripted(char (&name)[dropnamesize]) {
        std::snprintf(name, dropnamesize, "%s", names.at(next++ % names.size()).c_str());
    }
};

std::vector<std::string> dropdir::names;
std::size_t dropdir::next = 0;

}  // namespace

TEST(dropname, mappingandorder) {
    struct cs {
        int r;
        unsigned a;
    };
    const cs cases[] = {{0, 0}, {1, 1}, {2, 3}, {16384, 32767}, {32766, 65531}, {32767, 65533}};
    for (const cs& c : cases) EXPECT_EQ(dropmap(c.r), c.a) << c.r;

    char name[dropnamesize];
    dropname(1, 32767, name);  // the first four digits come from the second draw
    EXPECT_STREQ(name, "fffd0001.POP");

    // The generator's draws are defined: the sequence of the C standard's sample rand().
    randseed(1);
    EXPECT_EQ(randdraw(), 16838);
    EXPECT_EQ(randdraw(), 5758);
    randseed(1);
    dropdraw(name);
    EXPECT_STREQ(name, "2cfb838b.POP");  // a(5758) = 0x2cfb, a(16838) = 0x838b
    randseed(0xffff);
    for (int i = 0; i < 10000; ++i) {
        int r = randdraw();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, randmax);
    }
}

TEST(dropname, prefix) {
    struct cs {
        const char* place;
        const char* prefix;
    };
    const cs cases[] = {
        {"", ""}, {"mail", "mail/"}, {"mail/", "mail/"}, {"/", "/"}, {"/var/mail/in", "/var/mail/in/"}};
    for (const cs& c : cases) {
        char p[dropprefixsize];
        dropprefix(c.place, p);
        EXPECT_STREQ(p, c.prefix) << c.place;
    }
}

TEST_F(dropdir, storesthroughatemporaryfile) {
    names = {"0000abcd.POP"};
    dropwriter f;
    ASSERT_EQ(dropopen(f, dir.c_str(), scripted), dropres::ok);
    EXPECT_EQ(std::string(f.file.path), dir + "/0000abcd.POP");
    EXPECT_EQ(entries(), std::set<std::string>{".0000abcd.POP.tmp"});  // no .POP before it is whole

    // More than one buffer's worth, in pieces and lines, with an unfinished long line.
    std::string expect;
    for (int i = 0; i < 3000; ++i) {
        std::string line = "line " + std::to_string(i) + std::string(40, 'x');
        ASSERT_TRUE(dropput(f, line, true));
        expect += line + "\r\n";
    }
    ASSERT_TRUE(dropput(f, std::string(511, 'p'), false));
    ASSERT_TRUE(dropput(f, "q", true));
    ASSERT_TRUE(dropput(f, "", true));
    expect += std::string(511, 'p') + "q\r\n\r\n";
    ASSERT_GT(expect.size(), dropbufsize);

    ASSERT_EQ(dropcommit(f, scripted), dropres::ok);
    EXPECT_EQ(entries(), std::set<std::string>{"0000abcd.POP"});
    EXPECT_EQ(get("0000abcd.POP"), expect);
    struct stat st;
    ASSERT_EQ(stat((dir + "/0000abcd.POP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(dropmode));
}

// The size and, for the fetch journal, the CRC-32C of what went to the file, counted as it is
// written (through the buffer and past it), and started afresh for the next file.
TEST_F(dropdir, sizeandsumofthestoredbytes) {
    names = {"0000aaaa.POP", "0000bbbb.POP"};
    dropwriter f;
    f.summing = true;
    ASSERT_EQ(dropopen(f, dir.c_str(), scripted), dropres::ok);
    const std::string large(dropbufsize + 100, 'L');
    ASSERT_TRUE(dropput(f, "first", true));
    ASSERT_TRUE(dropput(f, large, true));  // larger than the buffer: written straight out
    ASSERT_TRUE(dropput(f, "tail", false));
    ASSERT_EQ(dropcommit(f, scripted), dropres::ok);
    const std::string bytes = get("0000aaaa.POP");
    EXPECT_EQ(bytes, "first\r\n" + large + "\r\ntail");
    EXPECT_EQ(f.file.size, bytes.size());
    EXPECT_EQ(f.file.sum, crc32c(crc32cstart, {bytes.data(), bytes.size()}));

    f.summing = false;
    ASSERT_EQ(dropopen(f, dir.c_str(), scripted), dropres::ok);
    EXPECT_EQ(f.file.size, 0u);
    ASSERT_TRUE(dropput(f, "x", true));
    ASSERT_EQ(dropcommit(f, scripted), dropres::ok);
    EXPECT_EQ(f.file.size, 3u);
    EXPECT_EQ(f.file.sum, crc32cstart);
}

TEST_F(dropdir, collisionsdrawagainandnevertouchafile) {
    // The first name is taken by a message file, the second by a temporary file of another run.
    put("11111111.POP", "old mail");
    put(".22222222.POP.tmp", "someone else's");
    names = {"11111111.POP", "22222222.POP", "33333333.POP", "44444444.POP"};
    dropwriter f;
    ASSERT_EQ(dropopen(f, (dir + "/").c_str(), scripted), dropres::ok);
    EXPECT_STREQ(f.file.name, "33333333.POP");
    ASSERT_TRUE(dropput(f, "new", true));

    // The name is taken while the message is written: the rename draws once more.
    put("33333333.POP", "raced in");
    ASSERT_EQ(dropcommit(f, scripted), dropres::ok);
    EXPECT_STREQ(f.file.name, "44444444.POP");
    EXPECT_EQ(get("11111111.POP"), "old mail");
    EXPECT_EQ(get(".22222222.POP.tmp"), "someone else's");
    EXPECT_EQ(get("33333333.POP"), "raced in");
    EXPECT_EQ(get("44444444.POP"), "new\r\n");
    EXPECT_EQ(entries().size(), 4u);
}

TEST_F(dropdir, failures) {
    names = {"0badf00d.POP"};
    dropwriter f;
    // A directory that does not exist: the path named is the full .POP path.
    ASSERT_EQ(dropopen(f, (dir + "/none").c_str(), scripted), dropres::noopen);
    EXPECT_EQ(std::string(f.file.path), dir + "/none/0badf00d.POP");

    // Every name taken: the draws are bounded.
    put("0badf00d.POP", "x");
    EXPECT_EQ(dropopen(f, dir.c_str(), scripted), dropres::noopen);
    EXPECT_GE(next, static_cast<std::size_t>(dropdraws));

    // Every temporary name taken by another run's file being written: giving up the message that
    // had no file of its own must leave that file alone.
    names = {"0badcafe.POP"};
    put(".0badcafe.POP.tmp", "another run's");
    EXPECT_EQ(dropopen(f, dir.c_str(), scripted), dropres::noopen);
    dropabandon(f.file);
    EXPECT_EQ(get(".0badcafe.POP.tmp"), "another run's");
    fs::remove(dir + "/.0badcafe.POP.tmp");

    // An abandoned message leaves nothing behind.
    names = {"abcdef01.POP"};
    ASSERT_EQ(dropopen(f, dir.c_str(), scripted), dropres::ok);
    ASSERT_TRUE(dropput(f, "half a message", true));
    dropabandon(f.file);
    EXPECT_EQ(entries(), std::set<std::string>{"0badf00d.POP"});
}

TEST_F(dropdir, afailedwriteleavesnomessagefile) {
    // A file size limit makes the writes fail part way, as a full disk would.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{100000, 100000};
        setrlimit(RLIMIT_FSIZE, &lim);
        names = {"00000001.POP"};
        dropwriter f;
        if (dropopen(f, dir.c_str(), scripted) != dropres::ok) _exit(10);
        bool ok = true;
        for (int i = 0; i < 5000 && ok; ++i) ok = dropput(f, std::string(60, 'm'), true);
        _exit(dropcommit(f, scripted) == dropres::writeerr ? 0 : 11);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(entries().empty());
}

TEST_F(dropdir, aprogramendingmidmessageleavesnomessagefile) {
    // The break key ends the program through exit(): the message being written is removed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        names = {"00000002.POP"};
        static dropwriter f;
        if (dropopen(f, dir.c_str(), scripted) != dropres::ok) _exit(10);
        if (!dropput(f, "part", true)) _exit(11);
        exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(entries().empty());
}

TEST_F(dropdir, sweepremovesonlyourtemporaryfiles) {
    put(".0123abcd.POP.tmp", "killed run");
    put(".ffff0000.POP.tmp", "killed run");
    put(".notours.tmp", "x");
    put(".0123ABCD.POP.tmp", "x");
    put("0123abcd.POP", "mail");
    put("0123abcd.POP.tmp", "x");
    EXPECT_EQ(dropsweep(dir.c_str()), 2);
    EXPECT_EQ(entries(), (std::set<std::string>{".notours.tmp", ".0123ABCD.POP.tmp", "0123abcd.POP",
                                                "0123abcd.POP.tmp"}));
    EXPECT_EQ(dropsweep((dir + "/missing").c_str()), 0);
    EXPECT_TRUE(dirsync(dir.c_str()));
}

// A message is given up once the file system's free space falls below its reserve (1% of its
// size here), before the disk is full: at that moment space is still free.
TEST_F(dropdir, amessagestopsatthereserve) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a file system of its own";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m"), 0);
    // Fill it up to 1.5 MiB: the first look at the free space, after 1 MiB, finds too little.
    put("filler", std::string((64u << 20) - (3u << 19), 'f'));
    names = {"00000001.POP"};
    static dropwriter f;
    ASSERT_EQ(dropopen(f, dir.c_str(), scripted), dropres::ok);
    const std::string piece(4000, 'm');
    bool failed = false;
    std::size_t put = 0;
    for (int i = 0; i < 1000 && !failed; ++i) {
        failed = !dropput(f, piece, true);
        put += piece.size() + 2;
    }
    struct statvfs st {};
    ASSERT_EQ(statvfs(dir.c_str(), &st), 0);
    EXPECT_TRUE(failed);
    EXPECT_LT(put, std::size_t{3} << 19);
    EXPECT_GT(st.f_bavail, 0u) << "the reserve, not a full disk, ended the message";
    EXPECT_EQ(dropcommit(f, scripted), dropres::writeerr);
    EXPECT_EQ(entries(), std::set<std::string>{"filler"});
    umount2(dir.c_str(), MNT_DETACH);
}
