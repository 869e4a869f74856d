// SPDX-License-Identifier: MIT
// The frame of both network programs, through the real programs in a pseudo-terminal: the title
// and Status windows, the POP.CFG warnings, the centring of the alerts, the exact texts and
// colours of the three alert windows, and the break key.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "netcfg.h"
#include "ptyterm.h"
#include "popsrv.h"
#include "scriptsrv.h"
#include "smtpsrv.h"
#include "tmptree.h"

namespace {

// Where the two programs differ on the screen.
struct progframe {
    const char* prog;
    const char* module;  // the first line of the title window
    int arow, acol;      // the first inside cell of the warning and TCP/IP error windows
    int centre;          // the field the alerts centre in
    int inside;          // the inside width of the warning and TCP/IP error windows
    const char* warnlast;
    const char* tcpfirst;
    const char* tcplast;
    const char* protofirst;
    const char* proto9;
    const char* refusal;  // a greeting the program refuses
    bool get;
};

const progframe getframe = {"mailget",
                            "    Quelmar POP3 Module Version 1.00d",
                            15,
                            17,
                            42,
                            44,
                            "           Press any key to quit.",
                            "           I got the TCP/IP error",
                            "           Press any key to quit.",
                            " The remote POP server is having problems understanding me.",
                            " are found, please make sure that a POP3 (RFC-1225 compliant)",
                            "-ERR go away",
                            true};

const progframe putframe = {"mailput",
                            "   Quelmar SMTP Module Version 1.00d",
                            16,
                            5,
                            68,
                            70,
                            "                      Press any key to continue.",
                            "                       I got the TCP/IP error",
                            "                        Press any key to quit.",
                            " The remote SMTP server is having problems understanding me.",
                            " are found, please make sure that a SMTP (RFC-821 compliant)",
                            "554 go away",
                            false};

constexpr int textattr = 79;    // bright white on red
constexpr int borderattr = 71;  // white on red

// The configuration that sends prog to host.
cfgfields towards(const progframe& p, const std::string& host) {
    cfgfields f;
    if (p.get) {
        f.popacct = "joe@" + host;
        f.poppass = "secret";
    } else {
        f.smtphost = host;
    }
    return f;
}

// The frame's own windows: title and Status with their colours.
void expectframe(termrun& t, const progframe& p) {
    EXPECT_EQ(t.text(3, 19, 40).substr(0, std::string(p.module).size()), p.module) << t.screen();
    EXPECT_EQ(t.attr(3, 19), 23);
    EXPECT_EQ(t.attr(2, 18), 23);  // the title window's border
    int title = -1;                // the column of the Status title: centred in the top border
    for (int c = 19; c < 58 && title < 0; ++c)
        if (t.text(9, c, 6) == "Status") title = c;
    EXPECT_EQ(title, 18 + (42 - 6) / 2) << t.screen();
    EXPECT_EQ(t.attr(9, title), 46);
    EXPECT_EQ(t.attr(9, 18), 46);  // the Status window's border
    EXPECT_EQ(t.attr(10, 19), 47);
}

// An alert with text centred on its line of the warning or TCP/IP error window; line counts
// inside rows from 0.
void expectcentred(termrun& t, const progframe& p, int line, const std::string& text) {
    int len = static_cast<int>(text.size());
    int gap = len < p.centre ? (p.centre - len) / 2 : 0;
    int row = p.arow + line;
    int col = p.acol + 1 + gap;
    ASSERT_TRUE(t.waitat(row, col, text)) << t.screen();
    EXPECT_EQ(t.text(row, p.acol, 1 + gap), std::string(1 + gap, ' ')) << t.screen();
    EXPECT_EQ(t.attr(row, col), textattr);
    EXPECT_EQ(t.attr(p.arow - 1, p.acol - 1), borderattr);  // top-left border corner
}

// The key wait of an alert: any key ends the run with its exit code and the terminal given back.
void expectkeyend(termrun& t, int code) {
    t.send("x");
    EXPECT_EQ(t.waitexit(5000), code) << t.screen();
    EXPECT_TRUE(t.termrestored());
}

class frame : public ::testing::TestWithParam<const progframe*> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(both, frame, ::testing::Values(&getframe, &putframe),
                         [](const auto& pinfo) { return std::string(pinfo.param->prog); });

TEST_P(frame, popcfgmissingorshort) {
    const progframe& p = *GetParam();
    // The stack trace would show any network activity: it must not even be started.
    const std::string refusal = p.refusal;
    scriptsrv srv([refusal](srvconn& c) { c.send(refusal + "\r\n"); });
    struct cs {
        int bytes;
        const char* warning;
    };
    // -1: no file; -2: a POP.CFG variable too long for a path.
    const cs cases[] = {
        {-1, "Unable to Open POP.CFG"}, {326, "POP.CFG is corrupt."}, {-2, "POP.CFG path is too long"}};
    for (const cs& c : cases) {
        tmptree tree;
        writestack(tree, "SOCKDELAY=5\nDEBUG.PROTO=ALL\nDEBUG.FILE=" + tree.at("trace") + "\n");
        if (c.bytes >= 0) {
            writepopcfg(tree, towards(p, srv.hostport()));
            tree.write("POP.CFG", tree.read("POP.CFG").substr(0, static_cast<std::size_t>(c.bytes)));
        }
        termopts o = progopts(tree, p.prog);
        if (c.bytes == -2) o.env[0] = "POP.CFG=" + tree.path() + "/" + std::string(130, 'd');
        termrun t(o);
        expectcentred(t, p, 0, c.warning);
        expectframe(t, p);
        EXPECT_EQ(t.text(10, 19, 26), "  Getting Configuration...");
        EXPECT_TRUE(t.waitat(p.arow + 2, p.acol, p.warnlast)) << t.screen();
        expectkeyend(t, 78);
        EXPECT_FALSE(tree.exists("trace")) << c.warning;
    }
    EXPECT_EQ(srv.connections(), 0);
}

TEST_P(frame, centring) {
    const progframe& p = *GetParam();
    // "Failed to Resolve Host %s": 25 characters (an odd gap), a dotted address of three
    // numbers (refused without a lookup), and one wider than the field, which starts one column
    // in and is cut at the window's edge.
    const std::string wide(p.get ? 24 : 47, 'w');
    for (const std::string& host : {std::string("xy"), std::string("127.0.1"), wide}) {
        tmptree tree;
        writestack(tree);
        writepopcfg(tree, towards(p, host));
        termrun t(progopts(tree, p.prog));
        std::string text = "Failed to Resolve Host " + host;
        std::string shown = text.substr(0, static_cast<std::size_t>(p.inside - 1));
        expectcentred(t, p, 0, shown);
        EXPECT_EQ(t.text(p.arow, p.acol + p.inside, 1), "\u2551") << t.screen();  // the border
        expectkeyend(t, 68);
    }
}

TEST_P(frame, protocolerrorwindow) {
    const progframe& p = *GetParam();
    const std::string refusal = p.refusal;
    scriptsrv srv(p.get ? popserve(popgreeting(refusal)) : smtpserve(smtpgreeting(refusal)));
    tmptree tree;
    writestack(tree);
    writepopcfg(tree, towards(p, srv.hostport()));
    termrun t(progopts(tree, p.prog));
    const std::string expected = p.get ? "+OK POP3 Server Ready" : "220 SMTP Server Ready";
    // The host names a port of its own: the window names the port in use.
    const std::string portline =
        " server is available on port " + std::to_string(srv.port()) + " of the remote host.";
    const std::string rows[16] = {p.protofirst,
                                  "",
                                  " I sent:",
                                  "   Tried to Open Connection",
                                  "",
                                  " I should have recieved a reply like:",
                                  "   " + expected,
                                  "",
                                  " Instead I recieved the following:",
                                  std::string("   ") + p.refusal,
                                  "",
                                  " Please check your user configuration for errors.  If none",
                                  p.proto9,
                                  portline,
                                  "",
                                  " Press any key to quit."};
    ASSERT_TRUE(t.waittext("Press any key to quit.")) << t.screen();
    for (int i = 0; i < 16; ++i) {
        std::string want = rows[i] + std::string(63 - rows[i].size(), ' ');
        EXPECT_EQ(t.text(6 + i, 7, 63), want) << "row " << 6 + i << "\n" << t.screen();
        EXPECT_EQ(t.attr(6 + i, 7), textattr);
    }
    EXPECT_EQ(t.attr(5, 6), borderattr);
    EXPECT_EQ(t.text(3, 19, 33), std::string(p.module).substr(0, 33));
    expectkeyend(t, 76);
    ASSERT_TRUE(srv.done(5000));
    // A refused greeting ends the run at once: no QUIT, no end report.
    EXPECT_EQ(srv.received(), "");
    EXPECT_EQ(t.output().find("DONE!!!"), std::string::npos);
}

TEST_P(frame, tcperrorwindow) {
    const progframe& p = *GetParam();
    // A greeting that never comes, and a port where nothing listens.
    scriptsrv srv([](srvconn& c) { c.silence(3000); });
    struct cs {
        std::string host;
        const char* error;
        int code;
    };
    const cs cases[] = {{srv.hostport(), "Connection timed out", 75},
                        {"127.0.0.1:" + std::to_string(closedport()), "Remote reset connection", 69}};
    for (const cs& c : cases) {
        tmptree tree;
        writestack(tree, "SOCKDELAY=1\n");
        writepopcfg(tree, towards(p, c.host));
        termrun t(progopts(tree, p.prog));
        expectcentred(t, p, 1, c.error);
        EXPECT_TRUE(t.waitat(p.arow, p.acol, p.tcpfirst)) << t.screen();
        EXPECT_TRUE(t.waitat(p.arow + 3, p.acol, p.tcplast)) << t.screen();
        expectframe(t, p);
        expectkeyend(t, c.code);
    }
    EXPECT_TRUE(srv.done(5000));
}

TEST_P(frame, breakkey) {
    const progframe& p = *GetParam();
    scriptsrv srv([](srvconn& c) { c.silence(4000); });
    // During a network wait, and at the key wait of an alert before the network.
    for (bool network : {true, false}) {
        tmptree tree;
        writestack(tree, "SOCKDELAY=30\n");
        if (network) writepopcfg(tree, towards(p, srv.hostport()));
        termrun t(progopts(tree, p.prog));
        ASSERT_TRUE(t.waittext(network ? "Opening Connection..." : "Unable to Open POP.CFG")) << t.screen();
        if (network) t.settle(300);
        t.send(keys::ctrlc);
        EXPECT_EQ(t.waitexit(3000), 0) << t.screen();
        EXPECT_TRUE(t.termrestored());
        if (network) {
            EXPECT_NE(t.output().find("Terminating program"), std::string::npos);
        }
    }
    EXPECT_TRUE(srv.done(6000));
}

// The break key during a name lookup cancels only the lookup: the stack's "Interrupting" on the
// bottom row in black on white, then the warning that the host was not found, and the run end.
TEST_P(frame, breakduringlookup) {
    const progframe& p = *GetParam();
    int deaf = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // a name server that never answers
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(deaf, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(deaf, reinterpret_cast<sockaddr*>(&a), &len);
    tmptree tree;
    tree.write("WATTCP.CFG",
               "NAMESERVER=127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\nDOMAINTO=20\nSOCKDELAY=5\n");
    writepopcfg(tree, towards(p, "mail.lookup.test"));
    termrun t(progopts(tree, p.prog));
    ASSERT_TRUE(t.waittext("Opening Connection...")) << t.screen();
    t.settle(300);
    t.send(keys::ctrlc);
    ASSERT_TRUE(t.waitat(24, 0, "Interrupting", 3000)) << t.screen();
    EXPECT_EQ(t.attr(24, 0), 112);
    expectcentred(t, p, 0, "Failed to Resolve Host mail.lookup.test");
    expectkeyend(t, 0);  // a person ended the run
    close(deaf);
}

TEST_P(frame, awindowthatcannotbeopened) {
    const progframe& p = *GetParam();
    // A terminal too small for a window: its message after the terminal is given back, code 1.
    struct cs {
        int rows;
        const char* message;
    };
    const cs cases[] = {{5, "ERROR OPENING MAIN WINDOW"},
                        {11, "ERROR OPENING STATUS WINDOW"},
                        {18, "ERROR OPENING GENERAL WARNING WINDOW"}};
    for (const cs& c : cases) {
        tmptree tree;
        termopts o = progopts(tree, p.prog);
        o.rows = c.rows;
        termrun t(o);
        EXPECT_EQ(t.waitexit(5000), 1) << c.message;
        EXPECT_TRUE(t.termrestored()) << c.message;
        std::size_t at = t.output().rfind(c.message);
        ASSERT_NE(at, std::string::npos) << c.message;
        EXPECT_EQ(t.output().find("ERROR", at + 1), std::string::npos);  // nothing opened after it
        std::size_t back = t.output().rfind("\x1b[?1049l");              // the main screen shown again
        ASSERT_NE(back, std::string::npos);
        EXPECT_GT(at, back) << c.message;
    }
}

TEST_P(frame, closeinsteadofagreeting) {
    const progframe& p = *GetParam();
    scriptsrv srv([](srvconn& c) { c.close(); });
    tmptree tree;
    writestack(tree);
    writepopcfg(tree, towards(p, srv.hostport()));
    termrun t(progopts(tree, p.prog));
    expectcentred(t, p, 0, "The Remote Host Closed Prematurely");
    EXPECT_TRUE(t.waitat(p.arow + 2, p.acol, p.warnlast)) << t.screen();
    expectkeyend(t, 75);
    EXPECT_TRUE(srv.done(5000));
    EXPECT_EQ(srv.received(), "");
}

// WATTCP.CFG is read from the directory that the variable WATTCP.CFG names, and from there only;
// without the variable from the program's own directory, and failing that from the current one.
// Each file names a trace of its own, so the trace that appears tells which file was read.
TEST(stackfile, wherefound) {
    scriptsrv srv(popserve(popgreeting("-ERR go away")));
    std::ifstream bin(binpath("mailget"), std::ios::binary);
    const std::string prog((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(prog.empty());
    struct cs {
        std::vector<std::string> files;
        const char* var;
        const char* used;
    };
    const cs cases[] = {
        {{"exe", "cwd", "var"}, nullptr, "exe"},
        {{"cwd", "var"}, nullptr, "cwd"},
        {{"exe", "cwd", "var"}, "var", "var"},
        {{"exe", "cwd"}, "var", ""},
    };
    const std::string dirs[] = {"exe", "cwd", "var"};
    for (const cs& c : cases) {
        tmptree tree;
        for (const std::string& d : dirs) tree.mkdir(d);
        for (const std::string& d : c.files)
            tree.write(d + "/WATTCP.CFG", "DEBUG.PROTO=ALL\nDEBUG.FILE=" + tree.at(d) + "/trace.dbg\n");
        tree.write("exe/mailget", prog, 0755);
        cfgfields f;
        f.popacct = "joe@" + srv.hostport();
        writepopcfg(tree, f);
        termopts o;
        o.prog = tree.at("exe/mailget");
        o.env = {"POP.CFG=" + tree.path()};
        if (c.var) o.env.push_back(std::string("WATTCP.CFG=") + tree.at(c.var));
        o.cwd = tree.at("cwd");
        termrun t(o);
        ASSERT_TRUE(t.waittext("Press any key to quit.")) << c.used << "\n" << t.screen();
        t.send("x");
        EXPECT_EQ(t.waitexit(5000), 76);
        for (const std::string& d : dirs) {
            bool traced = tree.read(d + "/trace.dbg").find("< -ERR go away") != std::string::npos;
            EXPECT_EQ(traced, d == c.used) << d << " (the file of \"" << c.used << "\" counts)";
        }
    }
    EXPECT_TRUE(srv.done(5000));
}
