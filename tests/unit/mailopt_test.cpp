// SPDX-License-Identifier: MIT
// MAILOPT.CFG: which files are used at all, how each key takes its value, the warning for a file
// that cannot be used, and the TLS mode a port implies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alarmbound.h"
#include "mailopt.h"
#include "ptyterm.h"
#include "testca.h"
#include "popenv.h"
#include "tmptree.h"

namespace {

struct loaded {
    optread res;
    mailopt o;
    optproblem p;
    std::string warning;
};

loaded loadfile(const std::string& path) {
    loaded l{};
    l.res = optfile(path.c_str(), l.o, l.p);
    char w[optshowmax];
    optwarning(l.res, l.p, w);
    l.warning = w;
    return l;
}

// The file holds text, mode 0600, in a tree of its own.
loaded loadtext(const tmptree& t, const std::string& text) {
    t.write("MAILOPT.CFG", text, 0600);
    return loadfile(t.at("MAILOPT.CFG"));
}

const std::string hex64 = "ab01cd23ef45678900112233445566778899aabbccddeeff00112233445566ff";

// Every key, with blanks, comments and the case of keys and words as a user may write them.
TEST(mailopt, values) {
    tmptree t;
    const std::string fp = fingerprint(testcerts().good.cert);
    ASSERT_EQ(fp.size(), pintextsize - 1) << testcerts().error;
    loaded l = loadtext(t,
                        "# settings beyond POP.CFG\n"
                        "pop3.tls = StartTLS   # STLS after the greeting\r\n"
                        "SMTP.TLS=on\n"
                        "\n"
                        "tls.cafile = \"my ca.pem\" ; beside this file\n"
                        "POP3.FINGERPRINT = " +
                            fp +
                            "\n"
                            "smtp.fingerprint = " +
                            hex64 +
                            "\n"
                            "POP3.USER = joe@example.org\n"
                            "SMTP.USER = \"Joe Q\"\n"
                            "POP3.AUTH = XOAUTH2\n"
                            "SMTP.AUTH = on\n"
                            "POP3.PASSCMD = pass show mail/pop\n"
                            "SMTP.PASSCMD = pass show mail/smtp\n"
                            "POP3.CAPA = OFF\n"
                            "SMTP.EHLO = off\n"
                            "SMTP.PIPELINING = Off\n"
                            "pop3.sizecheck = off\n"
                            "LOG = Syslog:/run/mail log.sock\n"
                            "POP3.KEEP = on\n"
                            "POP3.KEEPDAYS = 30\n"
                            "POP3.MAXSIZE = 5m\n");
    ASSERT_EQ(l.res, optread::read) << l.warning;
    EXPECT_EQ(l.warning, "");
    const mailopt& o = l.o;
    EXPECT_EQ(o.pop3tls, tlsmode::starttls);
    EXPECT_EQ(o.smtptls, tlsmode::on);
    EXPECT_EQ(std::string(o.cafile), t.path() + "/my ca.pem");
    EXPECT_STREQ(pinshow(o.pop3pin).text, fp.c_str());
    const certpin want = {0xab, 0x01, 0xcd, 0x23, 0xef, 0x45, 0x67, 0x89, 0x00, 0x11, 0x22,
                          0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
                          0xee, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xff};
    EXPECT_EQ(o.smtppin, want);
    EXPECT_STREQ(o.pop3user, "joe@example.org");
    EXPECT_STREQ(o.smtpuser, "Joe Q");
    EXPECT_EQ(o.pop3auth, poplogin::xoauth2);
    EXPECT_EQ(o.smtpauth, smtplogin::on);
    EXPECT_STREQ(o.pop3passcmd, "pass show mail/pop");
    EXPECT_STREQ(o.smtppasscmd, "pass show mail/smtp");
    EXPECT_FALSE(o.pop3capa);
    EXPECT_FALSE(o.smtpehlo);
    EXPECT_FALSE(o.smtppipelining);
    EXPECT_FALSE(o.pop3sizecheck);
    EXPECT_TRUE(o.syslog);
    EXPECT_STREQ(o.logsocket, "/run/mail log.sock");
    EXPECT_TRUE(o.pop3keep);
    EXPECT_EQ(o.pop3keepdays, 30);
    EXPECT_EQ(o.pop3maxsize, 5u * 1024 * 1024);
    for (std::size_t k = 0; k < optcount; ++k) EXPECT_TRUE(o.given[k]) << "key " << k;

    // The token logins and the system's own syslog socket.
    loaded bearer = loadtext(t, "POP3.AUTH = OAuthBearer\nSMTP.AUTH = oauthbearer\nLOG = syslog\n");
    ASSERT_EQ(bearer.res, optread::read) << bearer.warning;
    EXPECT_EQ(bearer.o.pop3auth, poplogin::oauthbearer);
    EXPECT_EQ(bearer.o.smtpauth, smtplogin::oauthbearer);
    EXPECT_TRUE(bearer.o.syslog);
    EXPECT_STREQ(bearer.o.logsocket, "");

    // A file of comments (one longer than a line may be), and an absolute CA file taken as it
    // stands: only what is there is given.
    loaded few = loadtext(t, "; nothing yet\n  # " + std::string(2 * setlinemax, '-') +
                                 "\nTLS.CAFILE = /etc/ssl/mine.pem\nSMTP.AUTH=off\n");
    ASSERT_EQ(few.res, optread::read) << few.warning;
    EXPECT_STREQ(few.o.cafile, "/etc/ssl/mine.pem");
    for (std::size_t k = 0; k < optcount; ++k)
        EXPECT_EQ(few.o.given[k], k == std::size_t(optkey::tlscafile) || k == std::size_t(optkey::smtpauth))
            << "key " << k;
}

// POP3.MAXSIZE in octets, kibibytes or mebibytes; POP3.KEEPDAYS 0 (never) to a hundred years.
TEST(mailopt, sizesanddays) {
    tmptree t;
    const struct {
        std::string value;
        std::uint64_t octets;
    } sizes[] = {{"1", 1},       {"512", 512},    {"64K", 65536},
                 {"64k", 65536}, {"2M", 2097152}, {"1048576m", 1ull << 40}};
    for (const auto& c : sizes) {
        loaded l = loadtext(t, "POP3.MAXSIZE = " + c.value + "\n");
        ASSERT_EQ(l.res, optread::read) << c.value << ": " << l.warning;
        EXPECT_EQ(l.o.pop3maxsize, c.octets) << c.value;
    }
    for (int days : {0, 1, 36500}) {
        loaded l = loadtext(t, "POP3.KEEPDAYS = " + std::to_string(days) + "\n");
        ASSERT_EQ(l.res, optread::read) << days << ": " << l.warning;
        EXPECT_EQ(l.o.pop3keepdays, days);
    }
}

// Each line a file may not have, and its warning: the first fault counts, names its key and value
// as written (a command's never), and shows no control character.
TEST(mailopt, faults) {
    struct faultcase {
        std::string text;
        optfault fault;
        std::string warning;
    };
    const std::string longvalue(80, 'v');
    const faultcase cases[] = {
        {"POP3.TLS = maybe", optfault::value, "MAILOPT.CFG: bad value \"maybe\" for POP3.TLS"},
        {"SMTP.TLS =", optfault::value, "MAILOPT.CFG: bad value \"\" for SMTP.TLS"},
        {"SMTP.TLS = starttls please", optfault::value,
         "MAILOPT.CFG: bad value \"starttls please\" for SMTP.TLS"},
        {"POP3.AUTH = login", optfault::value, "MAILOPT.CFG: bad value \"login\" for POP3.AUTH"},
        {"SMTP.AUTH = plain", optfault::value, "MAILOPT.CFG: bad value \"plain\" for SMTP.AUTH"},
        {"POP3.CAPA = yes", optfault::value, "MAILOPT.CFG: bad value \"yes\" for POP3.CAPA"},
        // LOG: syslog, and a socket named by an absolute path that fits a socket's address.
        {"LOG = file", optfault::value, "MAILOPT.CFG: bad value \"file\" for LOG"},
        {"LOG = syslog:", optfault::value, "MAILOPT.CFG: bad value \"syslog:\" for LOG"},
        {"LOG = syslog:dev/log", optfault::value, "MAILOPT.CFG: bad value \"syslog:dev/log\" for LOG"},
        {"LOG = syslogd", optfault::value, "MAILOPT.CFG: bad value \"syslogd\" for LOG"},
        {"LOG = syslog:/" + std::string(optsockmax - 1, 's'), optfault::value,
         "MAILOPT.CFG: bad value \"syslog:/" + std::string(23, 's') + "...\" for LOG"},
        {"POP3.KEEP = 1", optfault::value, "MAILOPT.CFG: bad value \"1\" for POP3.KEEP"},
        {"POP3.KEEPDAYS = -1", optfault::value, "MAILOPT.CFG: bad value \"-1\" for POP3.KEEPDAYS"},
        {"POP3.KEEPDAYS = 36501", optfault::value, "MAILOPT.CFG: bad value \"36501\" for POP3.KEEPDAYS"},
        {"POP3.KEEPDAYS = 7d", optfault::value, "MAILOPT.CFG: bad value \"7d\" for POP3.KEEPDAYS"},
        {"POP3.MAXSIZE = 0", optfault::value, "MAILOPT.CFG: bad value \"0\" for POP3.MAXSIZE"},
        {"POP3.MAXSIZE = 10G", optfault::value, "MAILOPT.CFG: bad value \"10G\" for POP3.MAXSIZE"},
        {"POP3.MAXSIZE = K", optfault::value, "MAILOPT.CFG: bad value \"K\" for POP3.MAXSIZE"},
        {"POP3.MAXSIZE = 2000000000M", optfault::value,
         "MAILOPT.CFG: bad value \"2000000000M\" for POP3.MAXSIZE"},
        {"POP3.USER =", optfault::value, "MAILOPT.CFG: bad value \"\" for POP3.USER"},
        {"SMTP.USER = joe\x01root", optfault::value, "MAILOPT.CFG: bad value \"joe?root\" for SMTP.USER"},
        {"SMTP.USER = " + std::string(optusermax, 'u'), optfault::value,
         "MAILOPT.CFG: bad value \"" + std::string(25, 'u') + "...\" for SMTP.USER"},
        {"TLS.CAFILE = \"\"", optfault::value, "MAILOPT.CFG: bad value \"\" for TLS.CAFILE"},
        // A fingerprint: 32 pairs, a colon between two of them at most.
        {"POP3.FINGERPRINT = " + hex64.substr(2), optfault::value,
         "MAILOPT.CFG: bad value \"" + hex64.substr(2, 18) + "...\" for POP3.FINGERPRINT"},
        {"POP3.FINGERPRINT = " + hex64 + "00", optfault::value,
         "MAILOPT.CFG: bad value \"" + hex64.substr(0, 18) + "...\" for POP3.FINGERPRINT"},
        {"SMTP.FINGERPRINT = :" + hex64, optfault::value,
         "MAILOPT.CFG: bad value \":" + hex64.substr(0, 17) + "...\" for SMTP.FINGERPRINT"},
        {"SMTP.FINGERPRINT = AB::" + hex64.substr(2), optfault::value,
         "MAILOPT.CFG: bad value \"AB::" + hex64.substr(2, 14) + "...\" for SMTP.FINGERPRINT"},
        {"SMTP.FINGERPRINT = A:B" + hex64.substr(2), optfault::value,
         "MAILOPT.CFG: bad value \"A:B" + hex64.substr(2, 15) + "...\" for SMTP.FINGERPRINT"},
        {"SMTP.FINGERPRINT = zz" + hex64.substr(2), optfault::value,
         "MAILOPT.CFG: bad value \"zz" + hex64.substr(2, 16) + "...\" for SMTP.FINGERPRINT"},
        // Twice, in any case; for a command without its value.
        {"POP3.TLS = on\nPop3.Tls = on", optfault::twice, "MAILOPT.CFG: POP3.TLS given twice (\"on\")"},
        {"POP3.PASSCMD = a\nPOP3.PASSCMD = echo hunter2", optfault::twice,
         "MAILOPT.CFG: POP3.PASSCMD given twice"},
        {"SMTP.PASSCMD =   ", optfault::value, "MAILOPT.CFG: bad value for SMTP.PASSCMD"},
        {"SMTP.PASSCMD = \"\"", optfault::value, "MAILOPT.CFG: bad value for SMTP.PASSCMD"},
        {"SMTP.PASSCMD = echo hunter2\x1b[2J", optfault::value, "MAILOPT.CFG: bad value for SMTP.PASSCMD"},
        // Unknown keys: WATTCP.CFG's INCLUDE has no place here; a key that names a secret keeps
        // its value to itself.
        {"INCLUDE = other.cfg", optfault::unknown, "MAILOPT.CFG: unknown key INCLUDE = \"other.cfg\""},
        {"SOCKDELAY = 5 # WATTCP.CFG's", optfault::unknown, "MAILOPT.CFG: unknown key SOCKDELAY = \"5\""},
        {"POP3.PASSWORD = hunter2", optfault::unknown, "MAILOPT.CFG: unknown key POP3.PASSWORD"},
        {"smtp.passcomand = pass show x", optfault::unknown, "MAILOPT.CFG: unknown key smtp.passcomand"},
        {"X\x1b[2J = " + longvalue, optfault::unknown,
         "MAILOPT.CFG: unknown key X?[2J = \"" + longvalue.substr(0, 29) + "...\""},
        {std::string(40, 'K') + " = v", optfault::unknown,
         "MAILOPT.CFG: unknown key " + std::string(optkeyshow - 1, 'K') + " = \"v\""},
        // Lines that are no setting, and one too long to be taken whole.
        {"POP3.TLS = on\n\njust words\n", optfault::form, "MAILOPT.CFG: line 3 is not KEY = value"},
        {"= on", optfault::form, "MAILOPT.CFG: line 1 is not KEY = value"},
        {"# fine\nPOP3.PASSCMD = " + std::string(setlinemax, 'c') + "\n", optfault::toolong,
         "MAILOPT.CFG: line 2 is too long"},
        {std::string(setlinemax, ' ') + "POP3.TLS = off\n", optfault::toolong,
         "MAILOPT.CFG: line 1 is too long"},
        // The first fault is the one shown.
        {"POP3.TLS = x\nFOO = y\n", optfault::value, "MAILOPT.CFG: bad value \"x\" for POP3.TLS"},
    };
    tmptree t;
    for (const faultcase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        loaded l = loadtext(t, c.text);
        EXPECT_EQ(l.res, optread::bad);
        EXPECT_EQ(l.p.fault, c.fault);
        EXPECT_EQ(l.warning, c.warning);
        EXPECT_LT(l.warning.size(), optshowmax);
        EXPECT_EQ(l.warning.find("hunter2"), std::string::npos);
    }
}

// A command is the whole rest of its line: "#" and ";" are its own, and only a pair of double
// quotes around all of it is taken off.
TEST(mailopt, passcmd) {
    struct cmdcase {
        const char* line;
        const char* cmd;
    };
    const cmdcase cases[] = {
        {"POP3.PASSCMD = pass show mail # not a comment ; nor this",
         "pass show mail # not a comment ; nor this"},
        {"POP3.PASSCMD=\t \"gpg -d ~/p.gpg; echo '#'\"  \t", "gpg -d ~/p.gpg; echo '#'"},
        {"POP3.PASSCMD = \"a b\" c \"d\"", "\"a b\" c \"d\""},
        {"POP3.PASSCMD = \"only the left one", "\"only the left one"},
        {"POP3.PASSCMD = keyring get \"mail\"", "keyring get \"mail\""},
        {"pop3.passcmd = echo = ;", "echo = ;"},
    };
    tmptree t;
    for (const cmdcase& c : cases) {
        SCOPED_TRACE(c.line);
        loaded l = loadtext(t, c.line);
        ASSERT_EQ(l.res, optread::read) << l.warning;
        EXPECT_STREQ(l.o.pop3passcmd, c.cmd);
        EXPECT_TRUE(l.o.has(optkey::pop3passcmd));
    }
}

// Only a regular file that no one but its owner, the user or root, may change is read; any other
// is refused without a read and without a wait. No file at all is fine.
TEST(mailopt, whichfiles) {
    alarmbound bound;
    tmptree t;
    const std::string good = "POP3.TLS = on\n";
    t.write("mine", good, 0600);
    t.write("readable", good, 0644);
    t.write("group", good, 0620);
    t.write("other", good, 0602);
    ASSERT_EQ(chmod(t.at("group").c_str(), 0620), 0);  // past the umask
    ASSERT_EQ(chmod(t.at("other").c_str(), 0602), 0);
    ASSERT_EQ(symlink(t.at("mine").c_str(), t.at("link").c_str()), 0);
    ASSERT_EQ(mkfifo(t.at("fifo").c_str(), 0600), 0);
    t.mkdir("dir", 0700);
    t.write("big", std::string(setbytesmax - 1, '\n') + good, 0600);
    struct filecase {
        const char* name;
        optread want;
    };
    const filecase cases[] = {
        {"mine", optread::read},    {"readable", optread::read},   {"group", optread::unsafe},
        {"other", optread::unsafe}, {"link", optread::unsafe},     {"fifo", optread::unsafe},
        {"dir", optread::unsafe},   {"missing", optread::missing}, {"mine/below", optread::missing},
        {"big", optread::bad},
    };
    for (const filecase& c : cases) {
        SCOPED_TRACE(c.name);
        loaded l = loadfile(t.at(c.name));
        EXPECT_EQ(l.res, c.want);
        EXPECT_EQ(l.o.pop3tls, c.want == optread::read ? tlsmode::on : tlsmode::off);
        if (c.want == optread::unsafe) {
            EXPECT_EQ(l.warning, "MAILOPT.CFG can be changed by other users");
        }
        if (c.want == optread::missing) {
            EXPECT_EQ(l.warning, "");
        }
    }
    EXPECT_EQ(loadfile(t.at("big")).warning, "MAILOPT.CFG is longer than 64 KiB");

    // Another user's file, however it is protected; a file of root's counts as the user's own.
    if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    constexpr uid_t nobody = 65534;
    ASSERT_EQ(chown(t.at("mine").c_str(), nobody, nobody), 0);
    EXPECT_EQ(loadfile(t.at("mine")).res, optread::unsafe);
    ASSERT_EQ(chown(t.at("mine").c_str(), 0, nobody), 0);
    EXPECT_EQ(loadfile(t.at("mine")).res, optread::read);
}

// The file is found where POP.CFG is, through the same variable.
TEST(mailopt, location) {
    tmptree t;
    t.write("MAILOPT.CFG", "SMTP.TLS = starttls\nTLS.CAFILE = ca.pem\n", 0600);
    {
        popenv env(t.path().c_str());
        mailopt o;
        optproblem p;
        ASSERT_EQ(optload(o, p), optread::read);
        EXPECT_EQ(o.smtptls, tlsmode::starttls);
        EXPECT_EQ(std::string(o.cafile), t.path() + "/ca.pem");
    }
    {
        popenv env((t.path() + "/").c_str());
        char path[optpathmax];
        ASSERT_TRUE(optpath(path));
        EXPECT_EQ(std::string(path), t.path() + "/MAILOPT.CFG");
    }
    {
        popenv env(nullptr);
        char path[optpathmax];
        ASSERT_TRUE(optpath(path));
        EXPECT_STREQ(path, "MAILOPT.CFG");
    }
    {
        popenv env(std::string(optpathmax, 'd').c_str());
        mailopt o;
        optproblem p;
        EXPECT_EQ(optload(o, p), optread::unreadable);
    }
}

// POP.CFG's directory must be one that only the user (or root) may change, else another user
// could remove, replace or put MAILOPT.CFG there: refused whether the file is there or not. The
// sticky bit keeps others from what is not theirs.
TEST(mailopt, whichdirectories) {
    alarmbound bound;
    struct dircase {
        int mode;
        bool safe;
    };
    const dircase cases[] = {
        {0700, true},  {0755, true},  {0775, false}, {0757, false},  {0770, false},
        {0707, false}, {01777, true}, {01770, true}, {02775, false}, {0555, true},
    };
    for (bool file : {true, false}) {
        for (const dircase& c : cases) {
            char what[40];
            std::snprintf(what, sizeof what, "%s, mode %04o", file ? "with the file" : "without it", c.mode);
            SCOPED_TRACE(what);
            tmptree t;
            if (file) t.write("MAILOPT.CFG", "POP3.TLS = on\n", 0600);
            ASSERT_EQ(chmod(t.path().c_str(), static_cast<mode_t>(c.mode)), 0);
            popenv env(t.path().c_str());
            mailopt o;
            optproblem p;
            optread r = optload(o, p);
            EXPECT_EQ(r, c.safe ? (file ? optread::read : optread::missing) : optread::unsafedir);
            char w[optshowmax];
            optwarning(r, p, w);
            EXPECT_STREQ(w, c.safe ? "" : "MAILOPT.CFG can be replaced by other users");
            (void)chmod(t.path().c_str(), 0700);
        }
    }
    // Without the variable, the current directory.
    {
        tmptree t;
        ASSERT_EQ(chmod(t.path().c_str(), 0777), 0);
        char back[4096];
        ASSERT_NE(getcwd(back, sizeof back), nullptr);
        ASSERT_EQ(chdir(t.path().c_str()), 0);
        popenv env(nullptr);
        mailopt o;
        optproblem p;
        EXPECT_EQ(optload(o, p), optread::unsafedir);
        ASSERT_EQ(chdir(back), 0);
    }
    // A directory of another user's, however it is protected; one of root's counts as the user's.
    if (geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
    constexpr uid_t nobody = 65534;
    tmptree t;
    popenv env(t.path().c_str());
    mailopt o;
    optproblem p;
    ASSERT_EQ(chown(t.path().c_str(), nobody, nobody), 0);
    EXPECT_EQ(optload(o, p), optread::unsafedir);
    ASSERT_EQ(chown(t.path().c_str(), 0, nobody), 0);
    EXPECT_EQ(optload(o, p), optread::missing);
}

TEST(mailopt, porttls) {
    struct portcase {
        const char* opts;
        mailproto proto;
        std::uint16_t port;
        tlsmode want;
    };
    const portcase cases[] = {
        {"", mailproto::pop3, 110, tlsmode::off},
        {"", mailproto::pop3, 995, tlsmode::on},
        {"", mailproto::pop3, 465, tlsmode::off},
        {"", mailproto::pop3, 587, tlsmode::off},
        {"", mailproto::smtp, 25, tlsmode::off},
        {"", mailproto::smtp, 465, tlsmode::on},
        {"", mailproto::smtp, 587, tlsmode::starttls},
        {"", mailproto::smtp, 995, tlsmode::off},
        {"POP3.TLS = starttls", mailproto::pop3, 110, tlsmode::starttls},
        {"POP3.TLS = off", mailproto::pop3, 995, tlsmode::off},
        {"SMTP.TLS = off", mailproto::smtp, 587, tlsmode::off},
        {"SMTP.TLS = on", mailproto::smtp, 25, tlsmode::on},
        {"SMTP.TLS = on", mailproto::pop3, 110, tlsmode::off},  // the other protocol's key
        {"POP3.TLS = off", mailproto::smtp, 465, tlsmode::on},
    };
    tmptree t;
    for (const portcase& c : cases) {
        SCOPED_TRACE(std::string(c.opts) + " port " + std::to_string(c.port));
        loaded l = loadtext(t, c.opts);
        ASSERT_EQ(l.res, optread::read);
        EXPECT_EQ(tlsfor(l.o, c.proto, c.port), c.want);
    }
}

}  // namespace
