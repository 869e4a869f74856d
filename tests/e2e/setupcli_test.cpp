// SPDX-License-Identifier: MIT
// mailsetup without the form, run through pipes (and for the password and one --show on a
// terminal): --show prints the settings, --set changes them and saves them as the form does.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "config.h"
#include "netcfg.h"
#include "piperun.h"
#include "ptyterm.h"
#include "setupform.h"
#include "tmptree.h"

namespace {

// A record as plain text fields, the way a test states it.
struct rec {
    std::string popacct, poppass, popplace, smtphost, smtphello, smtpfiles, smtpret;
    int askpass = 0;
};

// The file's bytes for r, password scrambled, zeros behind every terminator.
std::string filebytes(const rec& r) {
    return popcfgbytes(
        {r.popacct, r.askpass, r.poppass, r.popplace, r.smtphost, r.smtphello, r.smtpfiles, r.smtpret});
}

const rec sample = {"joe@pop.example", "secret",        "/var/mail/my_in", "smtp.example",
                    "client.example",  "/var/mail/out", "joe@example",     0};

// What --show prints for r in tree t.
std::string shown(const rec& r, const tmptree& t, const char* pass) {
    return std::string("POPmail account        : ") + r.popacct + "\n" +
           "Ask Password Each Time?: " + (r.askpass ? "Y" : "N") + "\n" + "Account Password       : " + pass +
           "\n" + "Path for retrieved msgs: " + r.popplace + "\n" + "SMTP Server            : " + r.smtphost +
           "\n" + "SMTP Return Path       : " + r.smtpret + "\n" + "SMTP Hello ID          : " + r.smtphello +
           "\n" + "Path for outgoing msgs : " + r.smtpfiles + "\n" +
           "POP.CFG file           : " + t.at("POP.CFG") + "\n";
}

pipeout setup(const tmptree& t, std::vector<std::string> args, std::string input = "") {
    pipeopts o;
    o.prog = "mailsetup";
    o.args = std::move(args);
    o.env = {"POP.CFG=" + t.path()};
    o.cwd = t.path();
    o.input = std::move(input);
    return piperun(o);
}

int filemode(const tmptree& t, const char* rel = "POP.CFG") {
    struct stat st;
    if (stat(t.at(rel).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

int lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST(setupcli, showprintsthesettings) {
    rec asked = sample;
    asked.askpass = 2;  // any nonzero value asks
    asked.poppass = passfiller;
    rec nopass = sample;
    nopass.poppass = "";
    rec hostile = sample;
    hostile.smtphello = "a\x1b[2Jb\\c\x7f\xe9";  // what a damaged or crafted file may hold
    rec eightbit = sample;
    eightbit.smtphello =
        "a\x9b"
        "1mb\xc2\x9b"
        "1mc\xc3\xa9";  // 0x9B, U+009B, then an e acute
    struct showcase {
        const char* what;
        rec r;
        std::string want;  // empty: shown(r) with pass
        const char* pass;
    } cases[] = {
        {"a stored password", sample, "", "(stored)"},
        {"asked at every run", asked, "", "(asked at every run)"},
        {"no password", nopass, "", "(none)"},
        {"control bytes, the backslash and a byte that is not UTF-8 as \\xNN", hostile,
         "a\\x1b[2Jb\\x5cc\\x7f\\xe9", "(stored)"},
        {"C1 controls as \\xNN in a UTF-8 locale, valid UTF-8 as it is", eightbit,
         "a\\x9b1mb\\xc2\\x9b1mc\xc3\xa9", "(stored)"},
    };
    for (const showcase& c : cases) {
        SCOPED_TRACE(c.what);
        tmptree t;
        const std::string bytes = filebytes(c.r);
        t.write("POP.CFG", bytes + "tail", 0600);  // a longer file counts by its first 327 bytes
        pipeout r = setup(t, {"--show"});
        EXPECT_EQ(r.code, 0) << r.err;
        rec want = c.r;
        if (!c.want.empty()) want.smtphello = c.want;
        EXPECT_EQ(r.out, shown(want, t, c.pass));
        EXPECT_EQ(r.out.find("secret"), std::string::npos);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(t.read("POP.CFG"), bytes + "tail");
    }
}

TEST(setupcli, showwithoutagoodfile) {
    struct badcase {
        const char* what;
        std::string dir;  // POP.CFG's directory below the tree
        bool file;        // a POP.CFG file is there, with bytes
        std::string bytes;
        bool isdir;  // POP.CFG is a directory
        const char* says;
    } cases[] = {
        {"missing", "", false, "", false, "cannot be opened"},
        {"a directory of that name", "", false, "", true, "cannot be opened"},
        {"326 bytes", "", true, filebytes(sample).substr(0, 326), false, "corrupt"},
        {"empty", "", true, "", false, "corrupt"},
        {"path too long", std::string(200, 'd'), false, "", false, "too long"},
    };
    for (const badcase& c : cases) {
        SCOPED_TRACE(c.what);
        tmptree t;
        if (c.file) t.write("POP.CFG", c.bytes);
        if (c.isdir) t.mkdir("POP.CFG");
        pipeopts o;
        o.prog = "mailsetup";
        o.args = {"--show"};
        o.env = {"POP.CFG=" + t.path() + (c.dir.empty() ? "" : "/" + c.dir)};
        pipeout r = piperun(o);
        EXPECT_EQ(r.code, 78);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("mailsetup: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(t.read("POP.CFG"), c.bytes);
    }
}

TEST(setupcli, setroundtrip) {
    tmptree t;
    const std::string full(49, 'f');
    pipeout r = setup(
        t, {"--set", "popacct=  joe@pop.example  ", "--set=askpass=n", "--set", "popplace=/var/mail/my_in",
            "--set", "smtphost=first", "--set", "smtphost=smtp.example", "--set", "smtphello=client.example",
            "--set", "smtpfiles=" + full, "--set", "smtpret=joe@example", "--show"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Trimmed, "_" kept as it is, the last of a repeated name wins, 49 characters fit.
    rec want = {"joe@pop.example", "",   "/var/mail/my_in", "smtp.example",
                "client.example",  full, "joe@example",     0};
    EXPECT_EQ(r.out, shown(want, t, "(none)"));
    EXPECT_EQ(t.read("POP.CFG"), filebytes(want));
    EXPECT_EQ(filemode(t), 0600);
    EXPECT_EQ(t.list(), (std::vector<std::string>{"POP.CFG"}));  // nothing left beside it

    // A later --set changes its field alone; a file readable by others becomes 0600.
    chmod(t.at("POP.CFG").c_str(), 0644);
    r = setup(t, {"--set", "smtpret=other@example"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    want.smtpret = "other@example";
    EXPECT_EQ(t.read("POP.CFG"), filebytes(want));
    EXPECT_EQ(filemode(t), 0600);
    r = setup(t, {"--show"});
    EXPECT_EQ(r.out, shown(want, t, "(none)"));

    // An empty value empties its field.
    r = setup(t, {"--set", "smtpret="});
    ASSERT_EQ(r.code, 0) << r.err;
    want.smtpret = "";
    EXPECT_EQ(t.read("POP.CFG"), filebytes(want));
}

TEST(setupcli, newandcorruptfilesstartasintheform) {
    struct startcase {
        const char* what;
        std::string bytes;  // empty: no file
        int askpass;
        const char* pass;
        bool warned;
    } cases[] = {
        // A new record asks for the password at every run, and holds the filler for it.
        {"missing", "", 1, passfiller, false},
        {"corrupt", filebytes(sample).substr(0, 100), 0, "", true},
    };
    for (const startcase& c : cases) {
        SCOPED_TRACE(c.what);
        tmptree t;
        if (!c.bytes.empty()) t.write("POP.CFG", c.bytes, 0600);
        pipeout r = setup(t, {"--set", "smtphost=smtp.example"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(lines(r.err), c.warned ? 1 : 0) << r.err;
        rec want;
        want.smtphost = "smtp.example";
        want.askpass = c.askpass;
        want.poppass = c.pass;
        EXPECT_EQ(t.read("POP.CFG"), filebytes(want));
    }
}

TEST(setupcli, badvaluessavenothing) {
    struct badcase {
        std::vector<std::string> args;
        const char* named;  // in the one line on standard error
    } cases[] = {
        {{"--set", "popacct=" + std::string(50, 'a')}, "popacct"},
        {{"--set", "smtpret=  " + std::string(50, 'r') + "  "}, "smtpret"},
        {{"--set", "popplace=/a\tb"}, "popplace"},
        {{"--set", "smtphello=x\x7fy"}, "smtphello"},
        {{"--set", "smtphost=ok", "--set", "smtpfiles=a\nb"}, "smtpfiles"},
        {{"--set", "askpass=maybe"}, "askpass"},
        {{"--set", "askpass="}, "askpass"},
        {{"--set", "poppass=hunter2"}, "poppass"},
        {{"--set", "poppass="}, "poppass"},
        {{"--set", "nosuch=1"}, "nosuch"},
        {{"--set", "popacct"}, "popacct"},
        {{"--set", "POPACCT=x"}, "POPACCT"},
        {{"--set", "askpass=Y", "--set", "poppass=-"}, "poppass"},
        {{"--set", "x\x1b[2J=1"}, "x\\x1b[2J"},
        {{"--show", "--set", "popacct=" + std::string(60, 'a')}, "popacct"},
    };
    for (const badcase& c : cases) {
        SCOPED_TRACE(c.named);
        tmptree t;
        const std::string before = filebytes(sample);
        t.write("POP.CFG", before, 0644);
        pipeout r = setup(t, c.args, "typed\n");
        EXPECT_EQ(r.code, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind(std::string("mailsetup: ") + c.named, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos);  // a password is never repeated
        EXPECT_EQ(t.read("POP.CFG"), before);
        EXPECT_EQ(filemode(t), 0644);
        EXPECT_EQ(t.list(), (std::vector<std::string>{"POP.CFG"}));
    }
    // Nor is a file made where there was none.
    tmptree t;
    EXPECT_EQ(setup(t, {"--set", "popplace=a\tb"}).code, 64);
    EXPECT_TRUE(t.list().empty());
}

TEST(setupcli, passwordfromstandardinput) {
    struct passcase {
        const char* what;
        std::string input;
        int code;
        const char* stored;  // null: the file as it was
    } cases[] = {
        {"one line", "n3w pass\n", 0, "n3w pass"},
        {"trimmed", "   pw   \n", 0, "pw"},
        {"without a line end", "pw", 0, "pw"},
        {"only the first line", "first\nsecond\n", 0, "first"},
        {"24 characters", std::string(24, 'p') + "\n", 0, "pppppppppppppppppppppppp"},
        {"25 characters", std::string(25, 'p') + "\n", 64, nullptr},
        {"a very long line", std::string(5000, 'p'), 64, nullptr},
        {"empty", "\n", 64, nullptr},
        {"only spaces", "    \n", 64, nullptr},
        {"nothing at all", "", 64, nullptr},
        {"a CR before the line end", "pw\r\n", 64, nullptr},
        {"a tab", "p\tw\n", 64, nullptr},
    };
    for (const passcase& c : cases) {
        SCOPED_TRACE(c.what);
        tmptree t;
        rec in = sample;
        in.askpass = 1;  // a stored password is wanted: askpass becomes N
        in.poppass = passfiller;
        const std::string before = filebytes(in);
        t.write("POP.CFG", before, 0600);
        pipeout r = setup(t, {"--set", "poppass=-"}, c.input);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, "");  // no prompt without a terminal
        if (!c.stored) {
            EXPECT_EQ(t.read("POP.CFG"), before);
            EXPECT_EQ(lines(r.err), 1) << r.err;
            EXPECT_EQ(r.err.rfind("mailsetup: poppass", 0), 0u) << r.err;
            continue;
        }
        EXPECT_EQ(r.err, "");
        rec want = sample;
        want.poppass = c.stored;
        const std::string after = t.read("POP.CFG");
        EXPECT_EQ(after, filebytes(want));
        EXPECT_EQ(after.find(c.stored), std::string::npos);  // scrambled in the file
        EXPECT_EQ(filemode(t), 0600);
    }
}

TEST(setupcli, askpassyesstoresthefiller) {
    tmptree t;
    t.write("POP.CFG", filebytes(sample), 0600);
    pipeout r = setup(t, {"--set", "askpass=Y", "--show"});
    ASSERT_EQ(r.code, 0) << r.err;
    rec want = sample;
    want.askpass = 1;
    want.poppass = passfiller;
    EXPECT_EQ(t.read("POP.CFG"), filebytes(want));
    EXPECT_EQ(r.out, shown(want, t, "(asked at every run)"));
}

TEST(setupcli, savefailureskeeptheoldfile) {
    struct failcase {
        const char* what;
        const char* dir;  // POP.CFG's directory below the tree
        int mode;         // of an existing POP.CFG; 0: none
    } cases[] = {
        {"directory missing", "nodir", 0},
        {"read-only file, even for root", "", 0444},
    };
    for (const failcase& c : cases) {
        SCOPED_TRACE(c.what);
        tmptree t;
        const std::string before = filebytes(sample);
        if (c.mode) t.write("POP.CFG", before, c.mode);
        pipeopts o;
        o.prog = "mailsetup";
        o.args = {"--set", "smtphost=other"};
        o.env = {"POP.CFG=" + t.at(c.dir)};
        pipeout r = piperun(o);
        EXPECT_EQ(r.code, 74);
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_EQ(t.read("POP.CFG"), c.mode ? before : "");
        EXPECT_EQ(t.list(), c.mode ? std::vector<std::string>{"POP.CFG"} : std::vector<std::string>{});
    }
}

TEST(setupcli, onaterminal) {
    // The password typed is not echoed, the terminal is given back as it was, and neither
    // option starts the window kit: not one escape code is written.
    tmptree t;
    t.write("POP.CFG", filebytes(sample), 0600);
    termopts o;
    o.prog = "mailsetup";
    o.args = {"--set", "poppass=-"};
    o.env = {"POP.CFG=" + t.path()};
    o.cwd = t.path();
    {
        termrun r(o);
        ASSERT_TRUE(r.waittext("Account Password: ")) << r.screen();
        r.settle(100);
        r.send("hunter2\r");
        ASSERT_EQ(r.waitexit(), 0) << r.screen();
        EXPECT_TRUE(r.termrestored());
        EXPECT_EQ(r.output().find("hunter2"), std::string::npos) << r.output();
        EXPECT_EQ(r.output().find('\x1b'), std::string::npos);
    }
    rec want = sample;
    want.poppass = "hunter2";
    EXPECT_EQ(t.read("POP.CFG"), filebytes(want));

    o.args = {"--show"};
    termrun r(o);
    ASSERT_EQ(r.waitexit(), 0);
    EXPECT_TRUE(r.waittext("Account Password       : (stored)")) << r.screen();
    EXPECT_EQ(r.output().find('\x1b'), std::string::npos);
}

TEST(setupcli, breakatthepasswordprompt) {
    // Ctrl-C while echo is off: the program ends as the signal says, the terminal echoes again,
    // and the file stays as it was. The program runs under a shell that outlives it, since the
    // end of the terminal's session leader would reset the terminal whatever the program left.
    tmptree t;
    const std::string before = filebytes(sample);
    t.write("POP.CFG", before, 0600);
    termopts o;
    o.prog = "/bin/sh";
    o.args = {"-c",
              "trap : INT; \"$0\" --set poppass=-; rc=$?; "
              "if stty -a | grep -qw -- -echo; then e=off; else e=on; fi; echo \"rc=$rc echo=$e\"",
              binpath("mailsetup")};
    o.env = {"POP.CFG=" + t.path()};
    termrun r(o);
    ASSERT_TRUE(r.waittext("Account Password: ")) << r.screen();
    r.settle(100);
    r.send("half");
    r.send(keys::ctrlc);
    EXPECT_TRUE(r.waittext("rc=" + std::to_string(128 + SIGINT) + " echo=on")) << r.screen();
    EXPECT_EQ(r.waitexit(), 0);
    EXPECT_EQ(t.read("POP.CFG"), before);
}
