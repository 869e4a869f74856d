// SPDX-License-Identifier: MIT
// The configuration record and POP.CFG: the byte layout of the file, where it is found, the
// outcomes of loading and saving, and the password scramble.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "ptyterm.h"
#include "popenv.h"
#include "tmptree.h"

namespace {

// Exercises the configuration record against real files in a temporary directory, with the
// environment variable pointing the loader there. The record is compared both as raw bytes, at
// fixed offsets, and as loaded fields. The password scramble is an XOR with one byte, which is
// recovered here by scrambling a buffer of zeros, so the tests work without spelling that byte
// out. The remaining tests cover path building, each load outcome, the scramble's round trip,
// untidy fields, and saves that fail or meet existing files.
unsigned char cryptkey() {
    char zeros[cfgpasssize] = {};
    cryptic(zeros);
    return static_cast<unsigned char>(zeros[0]);
}

// Clears every byte, not just the start of each field, because some tests compare whole records
// with memcmp.
config blank() {
    config c;
    std::memset(&c, 0, sizeof c);
    return c;
}

// Starting from blank leaves zeros behind each terminator, so the record matches byte for byte
// after a save and a load.
config sample() {
    config c = blank();
    std::strcpy(c.popacct, "joe@pop.example");
    // Two different bytes make the stored order visible in the file.
    c.askpass.set(0x0102);
    std::strcpy(c.poppass, "pw");
    std::strcpy(c.popplace, "/var/mail/in");
    std::strcpy(c.smtphost, "smtp.example");
    std::strcpy(c.smtphello, "client.example");
    std::strcpy(c.smtpfiles, "/var/mail/out");
    std::strcpy(c.smtpret, "joe@example");
    return c;
}

// Reads up to the first zero byte, so a field that lost its terminator would show up as text
// running into the next one.
std::string textat(const std::string& bytes, std::size_t off) { return std::string(bytes.c_str() + off); }

}  // namespace

TEST(config, fileholdseachfieldatitsoffset) {
    tmptree t;
    popenv env(t.path().c_str());
    ASSERT_EQ(saveconfig(sample(), t.at("POP.CFG").c_str()), cfgsave::written);
    std::string b = t.read("POP.CFG");
    // Six text fields of 50 bytes, 2 bytes for askpass and 25 for the password make 327, with no
    // padding between them.
    ASSERT_EQ(b.size(), 327u);
    EXPECT_EQ(textat(b, 0), "joe@pop.example");
    EXPECT_EQ(static_cast<unsigned char>(b[50]), 0x02);  // little-endian
    EXPECT_EQ(static_cast<unsigned char>(b[51]), 0x01);
    EXPECT_EQ(textat(b, 77), "/var/mail/in");
    EXPECT_EQ(textat(b, 127), "smtp.example");
    EXPECT_EQ(textat(b, 177), "client.example");
    EXPECT_EQ(textat(b, 227), "/var/mail/out");
    EXPECT_EQ(textat(b, 277), "joe@example");
    // The password is scrambled over all 25 bytes, its terminator included.
    unsigned char key = cryptkey();
    EXPECT_EQ(static_cast<unsigned char>(b[52]), 'p' ^ key);
    EXPECT_EQ(static_cast<unsigned char>(b[53]), 'w' ^ key);
    // After the two letters come only zeros, and zero XOR the key is the key itself.
    for (std::size_t i = 54; i < 77; ++i) EXPECT_EQ(static_cast<unsigned char>(b[i]), key) << i;
}

TEST(config, pathfromthevariable) {
    const std::string longdir(119, 'd');  // with "/POP.CFG" exactly 127 characters
    struct pathcase {
        const char* value;  // null: the variable unset
        std::string path;   // "" : refused as too long
    } cases[] = {
        {nullptr, "POP.CFG"},           {"", "POP.CFG"},
        {"/etc/qm", "/etc/qm/POP.CFG"}, {"/etc/qm/", "/etc/qm/POP.CFG"},
        {"rel", "rel/POP.CFG"},         {"/", "/POP.CFG"},
    };
    for (const pathcase& c : cases) {
        popenv env(c.value);
        char path[cfgpathsize];
        ASSERT_TRUE(cfgpath(path)) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(std::string(path), c.path);
    }
    std::string fits = longdir;
    // 120 characters plus the 8 of "/POP.CFG" make 128, one more than fits beside the terminator.
    std::string toolong = longdir + "d";
    std::string toolongslash = toolong + "/";
    // The directory's own slash is not doubled: 120 characters plus the 7 of "POP.CFG" are again
    // 127.
    std::string fitsslash = longdir + "/";
    struct lencase {
        const std::string* value;
        bool ok;
    } lens[] = {{&fits, true}, {&fitsslash, true}, {&toolong, false}, {&toolongslash, false}};
    for (const lencase& c : lens) {
        popenv env(c.value->c_str());
        char path[cfgpathsize];
        // A mark that a refusal has to clear, so the empty string expected below cannot be left
        // over by chance.
        path[0] = 'x';
        EXPECT_EQ(cfgpath(path), c.ok) << c.value->size();
        if (c.ok) EXPECT_EQ(std::strlen(path), 127u);
        else EXPECT_STREQ(path, "");
    }
    popenv env(toolong.c_str());
    config c = sample();
    char path[cfgpathsize];
    EXPECT_EQ(loadconfig(c, path, true), cfgload::toolong);
}

TEST(config, loadoutcomebysize) {
    tmptree t;
    popenv env(t.path().c_str());
    config good = sample();
    char key = static_cast<char>(cryptkey());
    std::string rec(reinterpret_cast<const char*>(&good), sizeof good);
    // Scrambles the password bytes, 52 to 76, by hand, so that loading is tested without relying
    // on saveconfig.
    for (std::size_t i = 52; i < 77; ++i) rec[i] = static_cast<char>(rec[i] ^ key);
    struct sizecase {
        std::size_t size;
        cfgload outcome;
    } cases[] = {
        {0, cfgload::shortfile},
        {326, cfgload::shortfile},
        {327, cfgload::good},
        {400, cfgload::good},
    };
    for (const sizecase& s : cases) {
        // Sizes up to 327 cut the record itself, while 400 adds 73 bytes of Z, which a good load
        // must ignore.
        std::string bytes = (rec + std::string(100, 'Z')).substr(0, s.size);
        t.write("POP.CFG", bytes);
        config c = blank();
        char path[cfgpathsize];
        ASSERT_EQ(loadconfig(c, path, true), s.outcome) << s.size;
        EXPECT_EQ(std::string(path), t.at("POP.CFG"));
        if (s.outcome != cfgload::good) continue;
        EXPECT_EQ(std::memcmp(&c, &good, sizeof c), 0) << s.size;
    }
    // Left as stored when the caller does not use the password.
    config raw = blank();
    char path[cfgpathsize];
    ASSERT_EQ(loadconfig(raw, path, false), cfgload::good);
    EXPECT_EQ(raw.poppass[0], static_cast<char>('p' ^ key));

    std::remove(t.at("POP.CFG").c_str());
    config c = sample();
    EXPECT_EQ(loadconfig(c, path, true), cfgload::missing);
    // A FIFO (nothing ever writes it) or a directory of that name is no POP.CFG, and no wait.
    ASSERT_EQ(mkfifo(t.at("POP.CFG").c_str(), 0600), 0);
    EXPECT_EQ(loadconfig(c, path, true), cfgload::missing);
    std::remove(t.at("POP.CFG").c_str());
    t.mkdir("POP.CFG");
    EXPECT_EQ(loadconfig(c, path, true), cfgload::missing);
}

TEST(config, crypticroundtripincludingthekeybyte) {
    unsigned char key = cryptkey();
    // With a key of zero the scramble would change nothing, and the key byte placed in the
    // password below would end it early.
    ASSERT_NE(key, 0);
    // The password contains the key itself, which scrambles to zero. Code that treated the
    // scrambled bytes as a string would stop there and lose the b.
    char pass[cfgpasssize] = {'a', static_cast<char>(key), 'b'};
    char orig[cfgpasssize];
    std::memcpy(orig, pass, sizeof pass);
    cryptic(pass);
    EXPECT_EQ(pass[1], '\0');  // the key byte is stored as zero
    for (std::size_t i = 0; i < cfgpasssize; ++i)
        EXPECT_EQ(static_cast<unsigned char>(pass[i]), static_cast<unsigned char>(orig[i]) ^ key);
    cryptic(pass);
    EXPECT_EQ(std::memcmp(pass, orig, sizeof pass), 0);

    // Through the file: saved and loaded back unchanged.
    tmptree t;
    popenv env(t.path().c_str());
    config c = sample();
    std::memcpy(c.poppass, orig, sizeof orig);
    ASSERT_EQ(saveconfig(c, t.at("POP.CFG").c_str()), cfgsave::written);
    EXPECT_EQ(std::memcmp(c.poppass, orig, sizeof orig), 0);  // the caller's copy stays plain
    config back = blank();
    char path[cfgpathsize];
    ASSERT_EQ(loadconfig(back, path, true), cfgload::good);
    EXPECT_STREQ(back.poppass, orig);
}

TEST(config, unterminatedfieldsandwhatliesbehindterminators) {
    tmptree t;
    popenv env(t.path().c_str());
    // No field has a terminator, so each strlen below stays inside its field only if the loader
    // puts one in the last byte: 49 characters of 50, and 24 of 25 for the password.
    std::string rec(327, 'a');
    rec[50] = 2;  // askpass 2, as some other tool may write it
    rec[51] = 0;
    t.write("POP.CFG", rec);
    config c = blank();
    char path[cfgpathsize];
    ASSERT_EQ(loadconfig(c, path, true), cfgload::good);
    EXPECT_EQ(std::strlen(c.popacct), 49u);
    EXPECT_EQ(std::strlen(c.poppass), 24u);
    EXPECT_EQ(std::strlen(c.smtpret), 49u);
    // Any value but zero counts as set, so the test does not insist on a particular one.
    EXPECT_NE(c.askpass.get(), 0);

    // Whatever lies behind a terminator in memory is written as zeros.
    config dirty = sample();
    // The path has 12 characters and its terminator at index 12, so the junk starts at 13. In the
    // file the zeros must run from 77 + 12 to the end of the field.
    std::memset(dirty.popplace + 13, 'X', sizeof dirty.popplace - 13);
    std::memset(dirty.poppass + 3, 'X', sizeof dirty.poppass - 3);
    ASSERT_EQ(saveconfig(dirty, t.at("POP.CFG").c_str()), cfgsave::written);
    std::string b = t.read("POP.CFG");
    ASSERT_EQ(b.size(), 327u);
    for (std::size_t i = 77 + 12; i < 127; ++i) EXPECT_EQ(b[i], '\0') << i;
    unsigned char key = cryptkey();
    // The password's cleared tail is scrambled like the rest, so it reads as the key and not as
    // zero.
    for (std::size_t i = 52 + 2; i < 77; ++i) EXPECT_EQ(static_cast<unsigned char>(b[i]), key) << i;
}

TEST(config, savesafely) {
    tmptree t;
    popenv env(t.path().c_str());
    std::string file = t.at("POP.CFG");
    ::umask(022);
    ASSERT_EQ(saveconfig(sample(), file.c_str()), cfgsave::written);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Under the umask set above an ordinary new file would get 0644, so 0600 has to come from the
    // save itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file replaced by root keeps its owner and group, and is the owner's alone.
    if (geteuid() == 0) {
        constexpr uid_t nobody = 65534;
        ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0);
        // Opens the mode up first, so the check for 0600 shows that replacing a file also narrows
        // its permissions.
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        ASSERT_EQ(saveconfig(sample(), file.c_str()), cfgsave::written);
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_EQ(st.st_gid, nobody);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // A failed write leaves the old file whole and nothing beside it.
    std::string old = t.read("POP.CFG");
    config other = sample();
    std::strcpy(other.popacct, "someone@else");
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit small = was;
    // 100 bytes are fewer than the 327 of a record, so the save fails while writing. Only the soft
    // limit is lowered, which lets the process raise it again without privileges.
    small.rlim_cur = 100;
    // Going over the limit raises SIGXFSZ, which ends the process by default; ignored, it makes
    // the write return an error instead.
    auto oldxfsz = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    cfgsave r = saveconfig(other, file.c_str());
    // The limit and the signal handler are restored before any check, so that neither the test's
    // own output nor later files are cut short.
    setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, oldxfsz);
    EXPECT_EQ(r, cfgsave::writeerr);
    EXPECT_EQ(t.read("POP.CFG"), old);
    // The listing shows that no temporary file remains beside the old one.
    EXPECT_EQ(t.list(), (std::vector<std::string>{"POP.CFG"}));

    // A file without write permission is read-only, for root as well; a missing directory
    // cannot hold a new file.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    EXPECT_EQ(saveconfig(other, file.c_str()), cfgsave::nocreate);
    EXPECT_EQ(t.read("POP.CFG"), old);
    EXPECT_EQ(saveconfig(other, t.at("nodir/POP.CFG").c_str()), cfgsave::nocreate);
}
