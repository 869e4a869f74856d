// SPDX-License-Identifier: MIT
// The command line of the three programs, run through pipes: --help and --version answer and
// touch nothing, any other argument is named in one line on standard error, a second pointing to
// --help, with code 64. Each run
// stands in a tree whose settings lead to a loopback server, with a queued file and a protocol
// trace switched on, so that a program that went any further would leave a trace of it.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "netcfg.h"
#include "piperun.h"
#include "netargs.h"
#include "scriptsrv.h"
#include "setusage.h"

namespace {

// Every file of the tree with its bytes and mode, for a before-and-after comparison.
std::string snapshot(const tmptree& t, const std::string& rel = "") {
    std::string all;
    for (const std::string& name : t.list(rel)) {
        std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat(t.at(path).c_str(), &st) != 0) continue;
        all += path + " " + std::to_string(st.st_mode) + "\n";
        if (S_ISDIR(st.st_mode)) all += snapshot(t, path);
        else all += t.read(path) + "\n";
    }
    return all;
}

enum class goes { out, err };  // where the usage or version is written

struct argcase {
    const char* prog;
    std::vector<std::string> args;
    int code;
    goes where;
    bool version;     // the version line in place of the usage
    const char* bad;  // code 64: what the first line says after "prog: "
};

std::string_view usagefor(const std::string& prog) {
    static const std::string get = netusage(netprog::get), put = netusage(netprog::put);
    if (prog == "mailget") return get;
    if (prog == "mailput") return put;
    return setusage;
}

}  // namespace

TEST(cmdline, answersandtouchesnothing) {
    const argcase cases[] = {
        {"mailget", {"--help"}, 0, goes::out, false, nullptr},
        {"mailput", {"--help"}, 0, goes::out, false, nullptr},
        {"mailsetup", {"--help"}, 0, goes::out, false, nullptr},
        {"mailget", {"--version"}, 0, goes::out, true, nullptr},
        {"mailput", {"--version"}, 0, goes::out, true, nullptr},
        {"mailsetup", {"--version"}, 0, goes::out, true, nullptr},
        // --help wins over the program's own options and over --version.
        {"mailsetup", {"--set", "smtphost=other", "--help"}, 0, goes::out, false, nullptr},
        {"mailsetup", {"--show", "--version"}, 0, goes::out, true, nullptr},
        {"mailget", {"--version", "--help"}, 0, goes::out, false, nullptr},
        // The network programs' own options change nothing of that.
        {"mailget", {"--batch", "--help"}, 0, goes::out, false, nullptr},
        {"mailput", {"--verbose", "--version"}, 0, goes::out, true, nullptr},
        {"mailput", {"--config", "/nowhere", "--help"}, 0, goes::out, false, nullptr},
        {"mailsetup", {"--config=/nowhere", "--version"}, 0, goes::out, true, nullptr},
        {"mailget", {"--batch=yes"}, 64, goes::err, false, "option '--batch' takes no value"},
        {"mailget", {"-h"}, 64, goes::err, false, "unknown option '-h'"},
        {"mailput", {"extra"}, 64, goes::err, false, "unexpected argument 'extra'"},
        {"mailget", {"--show"}, 64, goes::err, false, "unknown option '--show'"},
        {"mailput", {"--help=yes"}, 64, goes::err, false, "option '--help' takes no value"},
        {"mailget", {"--config"}, 64, goes::err, false, "option '--config' needs a value"},
        {"mailput", {"--nosuch=a\x1b[2Jb"}, 64, goes::err, false, "unknown option '--nosuch'"},
        {"mailget", {"a\x1b[2Jb"}, 64, goes::err, false, "unexpected argument 'a\\x1b[2Jb'"},
        // A bad argument wins over --help: nothing is done.
        {"mailget", {"--help", "--nosuch"}, 64, goes::err, false, "unknown option '--nosuch'"},
        {"mailsetup", {"--nosuch", "--show"}, 64, goes::err, false, "unknown option '--nosuch'"},
        {"mailsetup", {"--set"}, 64, goes::err, false, "option '--set' needs a value"},
        {"mailsetup", {"--show=yes"}, 64, goes::err, false, "option '--show' takes no value"},
        {"mailsetup", {"--show", "x"}, 64, goes::err, false, "unexpected argument 'x'"},
        {"mailsetup", {""}, 64, goes::err, false, "unexpected argument ''"},
    };
    scriptsrv srv([](srvconn& c) {
        c.send("+OK ready\r\n");
        c.waiteof(2000);
    });
    for (const argcase& a : cases) {
        std::string shown = std::string(a.prog);
        for (const std::string& s : a.args) shown += " '" + s + "'";
        SCOPED_TRACE(shown);
        tmptree t;
        t.mkdir("in");
        t.mkdir("out");
        t.write("out/A1.SMT", "you@example\nme@example\nSubject: hi\n\nbody\n");
        cfgfields f;
        f.popacct = "user@" + srv.hostport();
        f.poppass = "pw";
        f.popplace = t.at("in");
        f.smtphost = srv.hostport();
        f.smtpfiles = t.at("out");
        writepopcfg(t, f);
        writestack(t, "SOCKDELAY=5\nDEBUG.PROTO=1\n");
        const std::string before = snapshot(t);

        pipeout r = piperun(progpipe(t, a.prog, a.args));

        EXPECT_EQ(r.code, a.code);
        const std::string prog = a.prog;
        std::string want = a.version ? prog + " " + QM_VERSION + "\n" : std::string(usagefor(prog));
        if (a.bad) want = prog + ": " + a.bad + "\nTry '" + prog + " --help' for the usage.\n";
        EXPECT_EQ(a.where == goes::out ? r.out : r.err, want);
        EXPECT_EQ(a.where == goes::out ? r.err : r.out, "");
        EXPECT_EQ(snapshot(t), before);
    }
    EXPECT_EQ(srv.connections(), 0);
    EXPECT_TRUE(srv.done());
}
