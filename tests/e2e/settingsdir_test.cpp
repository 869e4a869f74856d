// SPDX-License-Identifier: MIT
// Where the programs find their settings: --config names the directory of POP.CFG and MAILOPT.CFG
// and wins over the variable POP.CFG; WATTCP.CFG comes from the variable WATTCP.CFG, else, for a
// program in a system directory, from the settings directory or the current one (never from the
// program's own), and for a program in a directory of the user's, as in the build tree, from its
// own directory or the current one. Each WATTCP.CFG here holds one misspelt key, which --verbose
// names with its path: the path says which file was read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "netcfg.h"
#include "piperun.h"
#include "popsrv.h"
#include "scriptsrv.h"

namespace {

constexpr int runms = 20000;

std::string wholefile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The line --verbose writes for the WATTCP.CFG in dir ("": the current directory's).
std::string readfrom(const std::string& dir) {
    return "mailget: a bad line in " + (dir.empty() ? "" : dir + "/") + "WATTCP.CFG:1 was passed over\n";
}

// mailget and mailput with --config t/dir (the variable naming t/var) end with 78 and warning.
void refusedwith(const tmptree& t, const char* dir, const std::string& warning) {
    for (const char* prog : {"mailget", "mailput"}) {
        SCOPED_TRACE(prog);
        pipeopts o;
        o.prog = prog;
        o.args = {"--batch", "--config", t.at(dir)};
        o.env = {"POP.CFG=" + t.at("var"), "WATTCP.CFG=" + t.path()};
        o.cwd = t.path();
        pipeout r = piperun(o, runms);
        EXPECT_EQ(r.code, 78) << r.err;
        EXPECT_TRUE(r.err.starts_with(std::string(prog) + ": " + warning)) << r.err;
    }
}

}  // namespace

// --config wins over the variable, for POP.CFG and for MAILOPT.CFG beside it, in all three programs.
TEST(settingsdir, configwinsoverthevariable) {
    tmptree t;
    t.mkdir("var", 0755);
    t.mkdir("opt", 0755);
    t.mkdir("in");
    cfgfields f;
    f.popacct = "joe@127.0.0.1:" + std::to_string(closedport());
    f.popplace = t.at("in");
    // The variable's directory holds a usable POP.CFG, --config's one whose MAILOPT.CFG cannot be used.
    const std::string good(popcfgbytes(f));
    t.write("var/POP.CFG", good, 0600);
    t.write("opt/POP.CFG", good, 0600);
    t.write("opt/MAILOPT.CFG", "SMTP.TLS = off\n", 0666);
    writestack(t);
    refusedwith(t, "opt", "MAILOPT.CFG can be changed by other users");
    pipeopts o;
    o.prog = "mailsetup";
    o.args = {"--config=" + t.at("opt"), "--show"};
    o.env = {"POP.CFG=" + t.at("var")};
    pipeout r = piperun(o, runms);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(t.at("opt/POP.CFG")), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(t.at("var/POP.CFG")), std::string::npos) << r.out;

    // The directory whose writers MAILOPT.CFG is safe from is --config's too, not the variable's.
    t.mkdir("open", 0777);
    t.write("open/POP.CFG", good, 0600);
    refusedwith(t, "open", "MAILOPT.CFG can be replaced by other users");
}

TEST(settingsdir, wherewattcpcfgisfound) {
    scriptsrv srv(popserve(emptymailbox()));
    struct row {
        const char* what;
        bool system;                  // the program's directory has no write permission
        std::vector<const char*> in;  // the directories holding a WATTCP.CFG
        bool variable;                // WATTCP.CFG=var
        const char* read;             // the directory whose file is read
    };
    const row rows[] = {
        {"installed: the settings directory first", true, {"prog", "set", "cwd"}, false, "set"},
        {"installed: then the current one", true, {"prog", "cwd"}, false, "cwd"},
        {"installed: never its own", true, {"prog"}, false, nullptr},
        {"installed: the variable before all", true, {"var", "prog", "set", "cwd"}, true, "var"},
        {"a user's directory: its own first", false, {"prog", "set", "cwd"}, false, "prog"},
        {"a user's directory: the settings directory is not looked at", false, {"set", "cwd"}, false, "cwd"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tmptree t;
        for (const char* d : {"prog", "set", "cwd", "var", "in"}) t.mkdir(d, 0755);
        t.write("prog/mailget", wholefile(binpath("mailget")), 0755);
        cfgfields f;
        f.popacct = "joe@" + srv.hostport();
        f.poppass = "pw";
        f.popplace = t.at("in");
        t.write("set/POP.CFG", popcfgbytes(f), 0600);
        for (const char* d : r.in) t.write(std::string(d) + "/WATTCP.CFG", "SOCKDELAI = 5\n");
        if (r.system) {
            ASSERT_EQ(chmod(t.at("prog").c_str(), 0555), 0);
        }
        pipeopts o;
        o.prog = t.at("prog/mailget");
        o.args = {"--verbose", "--config", t.at("set")};
        if (r.variable) o.env = {"WATTCP.CFG=" + t.at("var")};
        o.cwd = t.at("cwd");
        pipeout got = piperun(o, runms);
        if (r.system) {
            ASSERT_EQ(chmod(t.at("prog").c_str(), 0755), 0);
        }
        EXPECT_EQ(got.code, 0) << got.err;
        const std::string cwd = "cwd";
        EXPECT_EQ(got.err, !r.read ? "" : readfrom(r.read == cwd ? "" : t.at(r.read)));
    }
    EXPECT_TRUE(srv.done());
}
