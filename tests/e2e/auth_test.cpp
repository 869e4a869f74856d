// SPDX-License-Identifier: MIT
// The logins of both programs against scripted TLS servers: XOAUTH2 and OAUTHBEARER with the
// exact SASL string,
// the long-token path of POP3 (over 255 octets, over 2048 characters), the failure exchange (a
// challenge answered with an empty line), an SMTP server that offers no mechanism, mailput's login
// with POP.CFG's password stored or typed; the password
// command that fails, prints nothing, runs out of time (its process group gone afterwards), prints
// a 10 KB token, asks on the terminal or leaves a process behind; the settings refused before any
// connection. The token
// never goes out in the clear, nor into the trace.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "netcfg.h"
#include "piperun.h"
#include "popsrv.h"
#include "ptyterm.h"
#include "sasl.h"
#include "scriptsrv.h"
#include "smtpsrv.h"
#include "testca.h"
#include "tlsscript.h"

namespace {

constexpr int runms = 15000;  // the longest one run may take
constexpr int keysmax = 8;    // alerts a run may show before it ends
// A server thinks this long over a login, so that the status line before it stands on the screen
// long enough to be seen.
constexpr int auththink = 300;  // ms

const std::string user = "joe@example.test";

std::string b64(std::string_view raw) {
    std::vector<char> out(b64len(raw.size()) + 1);
    std::size_t n = 0;
    return b64encode(raw, out, n) ? std::string(out.data(), n) : std::string("?");
}

std::string xoauth(const std::string& token) {
    return b64("user=" + user + "\1auth=Bearer " + token + "\1\1");
}

const std::string jsonerr = b64(R"({"status":"400","schemes":"Bearer","scope":"https://mail.example/"})");

// What a scripted server expects of the login.
struct want {
    std::string resp;     // the SASL response, as base64
    bool refuse = false;  // answer it with the error challenge, then refuse
    std::string ehlo = "250-test.local\r\n250-AUTH PLAIN LOGIN XOAUTH2\r\n250 PIPELINING";
};

// The servers with TLS from the first byte: POP3 with AUTH XOAUTH2, its response inline or after
// "+ ", and an empty mailbox; SMTP with AUTH XOAUTH2 and its response, then one transaction.
saslplan saslof(const want& w) {
    saslplan p;
    p.mech = "XOAUTH2";
    p.resp = w.resp;
    p.refuse = w.refuse;
    p.error = jsonerr;
    p.thinkms = auththink;
    return p;
}

popscript popof(const want& w) {
    popscript s;
    s.tls.implicit = true;
    s.sasl = saslof(w);
    s.statreply = "+OK 0 0";
    s.linems = runms;
    return s;
}

smtpscript smtpof(const want& w) {
    smtpscript s;
    s.tls.implicit = true;
    s.sasl = saslof(w);
    s.ehlo = w.ehlo;
    s.unknown = "500 what";
    s.linems = runms;
    return s;
}

// A run's directory for a scripted server on loopback.
struct authrun {
    tmptree tree;
    cfgfields f;

    authrun(const std::string& hostport, const std::string& opts,
            const std::string& stack = "SOCKDELAY=5\n") {
        writestack(tree, stack + "DEBUG.PROTO=1\nDEBUG.FILE=trace.txt\n");
        tree.mkdir("in");
        tree.mkdir("q");
        tree.write("q/a.SMT", "rcpt@example.test\r\nunused\r\nSubject: queued\r\n\r\nthe body\r\n");
        f.popacct = "joe@" + hostport;
        f.poppass = "cfgsecret";
        f.popplace = tree.at("in");
        f.smtphost = hostport;
        f.smtpfiles = tree.at("q");
        writepopcfg(tree, f);
        tree.write("MAILOPT.CFG", opts, 0600);
    }
    std::string trace() { return tree.exists("trace.txt") ? tree.read("trace.txt") : std::string(); }
};

// Answers every alert with a key until the program ends; its exit code.
int runout(termrun& t) {
    for (int k = 0; k < keysmax; ++k) {
        int code = t.waitexit(1500);
        if (code != -1) return code;
        t.send(" ");
    }
    return t.waitexit(runms);
}

std::string cafile() { return "TLS.CAFILE = " + testcerts().ca.cert + "\n"; }

// A password command that prints token (made by printf from a short format, so that a long one
// fits a line of MAILOPT.CFG).
std::string printcmd(const std::string& format, const std::string& arg) {
    return "printf '" + format + "\\n' " + arg;
}

const std::string popxoauth = "POP3.TLS = on\nPOP3.AUTH = xoauth2\nPOP3.USER = " + user + "\n";
const std::string smtpxoauth = "SMTP.TLS = on\nSMTP.AUTH = xoauth2\nPOP3.USER = " + user + "\n";

struct xcase {
    const char* what;
    bool smtp;
    std::string format, arg;         // the password command's printf
    std::string token;               // what it prints
    bool refuse;                     // the server refuses the token: the login is refused (77)
    std::vector<std::string> shown;  // texts the screen must show
    std::string secret;              // what the server received inside TLS; the response is $R
};

std::string withresp(std::string text, const std::string& resp) {
    std::size_t at = text.find("$R");
    return at == std::string::npos ? text : text.replace(at, 2, resp);
}

}  // namespace

TEST(auth, xoauth2exchanges) {
    const std::string longtok = "ya29." + std::string(2999, '0') + "7";  // over 2048 characters as base64
    const std::string midtok = "ya29." + std::string(199, '0') + "5";    // over 255 octets on the AUTH line
    const std::string smtptail =
        "MAIL FROM:<me@client.test>\r\nRCPT TO:<rcpt@example.test>\r\nDATA\r\n"
        "Subject: queued\r\n\r\nthe body\r\n.\r\nQUIT\r\n";
    const xcase cases[] = {
        {"POP3, a short token inline",
         false,
         "%s",
         "tok-123",
         "tok-123",
         false,
         {"Authenticating..."},
         "CAPA\r\nAUTH XOAUTH2 $R\r\nSTAT\r\nQUIT\r\n"},
        {"POP3, over 255 octets: the response after \"+ \"",
         false,
         "ya29.%0200d",
         "5",
         midtok,
         false,
         {},
         "CAPA\r\nAUTH XOAUTH2\r\n$R\r\nSTAT\r\nQUIT\r\n"},
        {"POP3, over 2048 characters",
         false,
         "ya29.%03000d",
         "7",
         longtok,
         false,
         {},
         "CAPA\r\nAUTH XOAUTH2\r\n$R\r\nSTAT\r\nQUIT\r\n"},
        {"POP3, the token refused",
         false,
         "%s",
         "expired",
         "expired",
         true,
         {"AUTH XOAUTH2", "-ERR [AUTH] Invalid credentials", "+OK Login accepted"},
         "CAPA\r\nAUTH XOAUTH2 $R\r\n\r\nQUIT\r\n"},
        {"SMTP, over 2048 characters on the AUTH line",
         true,
         "ya29.%03000d",
         "7",
         longtok,
         false,
         {"Authenticating..."},
         "EHLO client.test\r\nAUTH XOAUTH2 $R\r\n" + smtptail},
        {"SMTP, the token refused: the queue untouched",
         true,
         "%s",
         "expired",
         "expired",
         true,
         {"AUTH XOAUTH2", "535 5.7.8 Username and Password not accepted", "235 Authentication successful"},
         "EHLO client.test\r\nAUTH XOAUTH2 $R\r\n\r\nQUIT\r\n"},
    };
    for (const xcase& c : cases) {
        SCOPED_TRACE(c.what);
        want w;
        w.resp = xoauth(c.token);
        w.refuse = c.refuse;
        tlsscript srv(c.smtp ? smtpserve(smtpof(w)) : popserve(popof(w)));
        std::string key = c.smtp ? "SMTP.PASSCMD" : "POP3.PASSCMD";
        authrun r(srv.hostport(), (c.smtp ? smtpxoauth : popxoauth) + cafile() + key + " = " +
                                      printcmd(c.format, c.arg) + "\n");
        termrun t(progopts(r.tree, c.smtp ? "mailput" : "mailget"));
        for (const std::string& s : c.shown) EXPECT_TRUE(t.waittext(s, runms)) << s << "\n" << t.screen();
        EXPECT_EQ(runout(t), c.refuse ? 77 : 0);
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(srv.clear(), "");
        EXPECT_TRUE(srv.secret() == withresp(c.secret, w.resp)) << srv.secret().substr(0, 400);
        if (c.smtp) {
            EXPECT_EQ(r.tree.mailfiles("q").size(), c.refuse ? 1u : 0u);
        }
        std::string trace = r.trace();
        EXPECT_EQ(trace.find(c.token), std::string::npos);
        EXPECT_EQ(trace.find(w.resp.substr(0, 40)), std::string::npos);
        const bool inline_ = c.secret.find("AUTH XOAUTH2 $R") != std::string::npos;
        EXPECT_NE(trace.find(inline_ ? "> AUTH XOAUTH2 ********\n" : "> AUTH XOAUTH2\n"), std::string::npos)
            << trace;
        if (!inline_) {
            EXPECT_NE(trace.find("> ********\n"), std::string::npos) << trace;
        }
    }
}

// OAUTHBEARER (RFC 7628) through both programs on pipes: the GS2 header and key-value pairs
// byte for byte (a login with "," and "=" escaped, the host and port as connected), inline or
// after "+ " in POP3, on the AUTH line in SMTP; the error exchange (the server's JSON as a
// challenge, ^A sent as "AQ==", the refusal: 77, the JSON shown decoded, its line end as blanks
// and its other control bytes escaped, the queue untouched); a server that does not offer it (76, nothing of the token sent).
TEST(auth, oauthbearerexchanges) {
    const std::string login = "joe,x=y@example.test";
    const std::string json = "{\"status\":\"invalid_token\",\r\n\"x\":\"\x1b[2J\"}";
    const std::string jsonshown = "{\"status\":\"invalid_token\",  \"x\":\"\\x1b[2J\"}";
    const std::string midtok = "ya29." + std::string(199, '0') + "5";  // over 255 octets on the AUTH line
    const std::string smtptail =
        "MAIL FROM:<me@client.test>\r\nRCPT TO:<rcpt@example.test>\r\nDATA\r\n"
        "Subject: queued\r\n\r\nthe body\r\n.\r\nQUIT\r\n";
    const std::string poprefusal =
        "mailget: The remote POP server is having problems understanding me: I sent \"AUTH OAUTHBEARER\", I "
        "should have received a reply like \"+OK Login accepted\", instead I received \"-ERR [AUTH] Invalid "
        "credentials " +
        jsonshown + "\".\n";
    const std::string smtprefusal =
        "mailput: The remote SMTP server is having problems understanding me: I sent \"AUTH OAUTHBEARER\", I "
        "should have received a reply like \"235 Authentication successful\", instead I received \"535 5.7.8 "
        "Username and Password not accepted " +
        jsonshown + "\".\n";
    struct row {
        const char* what;
        bool smtp;
        std::string format, arg, token;  // the password command's printf, and what it prints
        bool refuse;
        std::string ehlo;  // SMTP: what EHLO offers
        int code;
        std::string err;     // all of standard error
        std::string secret;  // what the server received inside TLS; the response is $R
    };
    const std::string offers = "250-test.local\r\n250-AUTH PLAIN OAUTHBEARER\r\n250 PIPELINING";
    const row rows[] = {
        {"POP3 inline", false, "%s", "tok-1", "tok-1", false, "", 0, "",
         "CAPA\r\nAUTH OAUTHBEARER $R\r\nSTAT\r\nQUIT\r\n"},
        {"POP3 over 255 octets: after \"+ \"", false, "ya29.%0200d", "5", midtok, false, "", 0, "",
         "CAPA\r\nAUTH OAUTHBEARER\r\n$R\r\nSTAT\r\nQUIT\r\n"},
        {"POP3 refused", false, "%s", "expired", "expired", true, "", 77, poprefusal,
         "CAPA\r\nAUTH OAUTHBEARER $R\r\nAQ==\r\nQUIT\r\n"},
        {"SMTP", true, "%s", "tok-1", "tok-1", false, offers, 0, "",
         "EHLO client.test\r\nAUTH OAUTHBEARER $R\r\n" + smtptail},
        {"SMTP refused: the queue untouched", true, "%s", "expired", "expired", true, offers, 77, smtprefusal,
         "EHLO client.test\r\nAUTH OAUTHBEARER $R\r\nAQ==\r\nQUIT\r\n"},
        {"SMTP without OAUTHBEARER", true, "%s", "tok-1", "tok-1", false,
         "250-test.local\r\n250-AUTH PLAIN XOAUTH2\r\n250 PIPELINING", 76,
         "mailput: The remote SMTP server is having problems understanding me: I sent \"AUTH\", I should "
         "have "
         "received a reply like \"250 AUTH OAUTHBEARER\", instead I received \"250 PIPELINING\".\n",
         "EHLO client.test\r\nQUIT\r\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        want w;
        w.refuse = c.refuse;
        if (c.smtp) w.ehlo = c.ehlo;
        saslplan plan = saslof(w);
        plan.mech = "OAUTHBEARER";
        plan.error = b64(json);
        plan.abort = "AQ==";
        plan.thinkms = 0;
        popscript pop = popof(w);
        smtpscript smtp = smtpof(w);
        pop.sasl = smtp.sasl = plan;
        // The response names the server's port, known once it listens: the script reads it when the
        // client has come.
        auto resp = std::make_shared<std::string>();
        tlsscript srv([&c, pop, smtp, resp](scriptside& side) mutable {
            pop.sasl.resp = smtp.sasl.resp = *resp;
            (c.smtp ? smtpserve(smtp) : popserve(pop))(side);
        });
        *resp = b64("n,a=joe=2Cx=3Dy@example.test,\1host=127.0.0.1\1port=" + std::to_string(srv.port()) +
                    "\1auth=Bearer " + c.token + "\1\1");
        const std::string key = c.smtp ? "SMTP" : "POP3";
        authrun r(srv.hostport(), key + ".TLS = on\n" + key + ".AUTH = oauthbearer\nPOP3.USER = " + login +
                                      "\n" + cafile() + key + ".PASSCMD = " + printcmd(c.format, c.arg) +
                                      "\n");
        pipeopts o;
        o.prog = c.smtp ? "mailput" : "mailget";
        o.env = {"POP.CFG=" + r.tree.path(), "WATTCP.CFG=" + r.tree.path()};
        o.cwd = r.tree.path();
        pipeout out = piperun(o, runms);
        EXPECT_EQ(out.code, c.code) << out.err;
        EXPECT_EQ(out.err, c.err);
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(srv.clear(), "");
        EXPECT_TRUE(srv.secret() == withresp(c.secret, *resp)) << srv.secret().substr(0, 400);
        if (c.smtp) {
            EXPECT_EQ(r.tree.mailfiles("q").size(), c.code == 0 ? 0u : 1u);
        }
        std::string trace = r.trace();
        EXPECT_EQ(trace.find(c.token), std::string::npos);
        EXPECT_EQ(trace.find(resp->substr(0, 40)), std::string::npos);
    }
}

// An SMTP server that offers neither PLAIN nor LOGIN: the window names its EHLO reply's last line,
// QUIT follows and the queue stays.
TEST(auth, smtpwithoutmechanism) {
    want w;
    w.ehlo = "250-test.local\r\n250-AUTH CRAM-MD5\r\n250 PIPELINING";
    tlsscript srv(smtpserve(smtpof(w)));
    authrun r(srv.hostport(), "SMTP.TLS = on\nSMTP.AUTH = on\n" + cafile());
    termrun t(progopts(r.tree, "mailput"));
    for (const char* s : {"AUTH", "250 PIPELINING", "250 AUTH PLAIN LOGIN"})
        EXPECT_TRUE(t.waittext(s, runms)) << s << "\n" << t.screen();
    EXPECT_EQ(runout(t), 76);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.secret(), "EHLO client.test\r\nQUIT\r\n");
    EXPECT_EQ(r.tree.mailfiles("q").size(), 1u);
}

// mailput's login with POP.CFG's password: stored, it is unscrambled once, and one that fills its
// field (24 characters, or 25 without a terminator) is cut there; asked for at every run, what was
// typed goes as it was typed, and an entry left with ESC ends the run before any connection.
TEST(auth, smtpwithpopcfgpassword) {
    const std::string full(24, 'p');
    struct cs {
        const char* what;
        std::string pass;  // stored
        bool ask;
        std::string keys;
        std::string resp;  // what the server takes
        int code;
        std::size_t queued;  // files left in the queue
    };
    const cs cases[] = {
        {"stored", "cfgsecret", false, "", b64(std::string("\0joe\0cfgsecret", 14)), 0, 0},
        {"stored, as long as its field", full, false, "", b64(std::string("\0joe\0", 5) + full), 0, 0},
        {"stored, without a terminator", full + "q", false, "", b64(std::string("\0joe\0", 5) + full), 0, 0},
        {"typed", "", true, "  typed pw \r", b64(std::string("\0joe\0typed pw", 13)), 0, 0},
        {"not entered", "", true, "\x1b", "", 75, 1},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        want w;
        w.resp = c.resp;
        smtpscript plan = smtpof(w);
        plan.sasl.mech = "PLAIN";
        plan.sasl.thinkms = 0;
        tlsscript srv(smtpserve(plan));
        authrun r(srv.hostport(), "SMTP.TLS = on\nSMTP.AUTH = on\n" + cafile());
        r.f.askpass = c.ask ? 1 : 0;
        r.f.poppass = c.pass;
        writepopcfg(r.tree, r.f);
        termrun t(progopts(r.tree, "mailput"));
        if (c.ask) {
            ASSERT_TRUE(t.waittext("Account Password: ", runms)) << t.screen();
            t.send(c.keys);
        }
        if (c.code == 75) {
            EXPECT_TRUE(t.waittext("Password Not Entered", runms)) << t.screen();
        }
        EXPECT_EQ(runout(t), c.code);
        EXPECT_EQ(r.tree.mailfiles("q").size(), c.queued);
        if (c.code == 75) {
            EXPECT_EQ(srv.secret(), "");  // never connected
            continue;
        }
        ASSERT_TRUE(srv.done());
        EXPECT_NE(srv.secret().find("AUTH PLAIN " + c.resp + "\r\n"), std::string::npos) << srv.secret();
        EXPECT_EQ(r.trace().find(c.resp), std::string::npos);  // the trace masks the response
    }
}

// mailget's PASS with a stored password that fills its field: 24 characters, also when the file
// holds a 25th where the terminator belongs.
TEST(auth, popcfgpasswordasitsfield) {
    const std::string full(24, 'p');
    for (const std::string& stored : {full, full + "q"}) {
        SCOPED_TRACE(stored.size());
        scriptsrv srv(popserve(emptymailbox()));
        authrun r(srv.hostport(), "");
        r.f.poppass = stored;
        writepopcfg(r.tree, r.f);
        termrun t(progopts(r.tree, "mailget"));
        EXPECT_EQ(runout(t), 0);
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(srv.received(), "USER joe\r\nPASS " + full + "\r\nSTAT\r\nQUIT\r\n");
    }
}

namespace {

struct passcase {
    const char* what;
    std::string cmd;  // POP3.PASSCMD
    std::string shown;
    bool reached;  // the server saw a connection
    int code;      // the exit code
};

}  // namespace

// The password command's outcomes: a failure of any kind ends the run before any connection.
TEST(auth, passwordcommands) {
    const std::string tentok = "tok" + std::string(10239, '0') + "1";  // 10 KB
    const passcase cases[] = {
        {"a non-zero exit", "echo pw; exit 3", "Password command failed", false, 78},
        {"no output", "true", "Password command failed", false, 78},
        {"an empty first line", "printf '\\nsecond\\n'", "Password command failed", false, 78},
        {"a CR in the line", "printf 'pw\\rUSER x\\n'", "Password command failed", false, 78},
        {"a time-out: its group ended", "echo $$ > group; sleep 30; echo late", "Password command failed",
         false, 75},
        {"a 10 KB token, whole", printcmd("tok%010240d", "1"), "NO NEW MAIL", true, 0},
    };
    for (const passcase& c : cases) {
        SCOPED_TRACE(c.what);
        want w;
        w.resp = xoauth(tentok);
        tlsscript srv(popserve(popof(w)));
        authrun r(srv.hostport(), popxoauth + cafile() + "POP3.PASSCMD = " + c.cmd + "\n", "SOCKDELAY=1\n");
        termrun t(progopts(r.tree, "mailget"));
        EXPECT_TRUE(t.waittext(c.shown, runms)) << t.screen();
        EXPECT_EQ(runout(t), c.code);
        if (!c.reached) srv.stop();
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(srv.connected(), c.reached);
        if (c.reached) {
            EXPECT_TRUE(srv.secret() == "CAPA\r\nAUTH XOAUTH2\r\n" + w.resp + "\r\nSTAT\r\nQUIT\r\n");
        }
        if (r.tree.exists("group")) {
            pid_t group = std::stoi(r.tree.read("group"));
            ASSERT_GT(group, 1);
            EXPECT_EQ(::kill(-group, 0), -1);
            EXPECT_EQ(errno, ESRCH);
        }
    }
}

// A command that asks on the terminal: the screen is given back while it runs, and drawn again
// after, without what the command wrote.
TEST(auth, passwordcommandasks) {
    want w;
    w.resp = xoauth("typed-token");
    tlsscript srv(popserve(popof(w)));
    authrun r(srv.hostport(),
              popxoauth + cafile() + "POP3.PASSCMD = printf 'Token? ' >&2; read t; printf '%s\\n' \"$t\"\n");
    termrun t(progopts(r.tree, "mailget"));
    ASSERT_TRUE(t.waittext("Token? ", runms)) << t.screen();
    t.send("typed-token\r");
    ASSERT_TRUE(t.waittext("NO NEW MAIL", runms)) << t.screen();
    EXPECT_EQ(t.screen().find("Token?"), std::string::npos) << t.screen();
    EXPECT_NE(t.screen().find("Quelmar POP3 Module"), std::string::npos) << t.screen();
    EXPECT_EQ(runout(t), 0);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(srv.secret(), "CAPA\r\nAUTH XOAUTH2 " + w.resp + "\r\nSTAT\r\nQUIT\r\n");
}

// The break key while the command asks reaches the command: the run ends as a person's break
// does (0 in the window face), before any connection.
TEST(auth, breakwhilethecommandasks) {
    tlsscript srv([](tlsside&) {});
    authrun r(srv.hostport(),
              popxoauth + cafile() + "POP3.PASSCMD = printf 'Token? ' >&2; read t; printf '%s\\n' \"$t\"\n");
    termrun t(progopts(r.tree, "mailget"));
    ASSERT_TRUE(t.waittext("Token? ", runms)) << t.screen();
    t.send("\x03");
    EXPECT_EQ(t.waitexit(runms), 0);
    EXPECT_NE(t.screen().find("Terminating program"), std::string::npos) << t.screen();
    srv.stop();
    EXPECT_FALSE(srv.connected());
}

namespace {

struct badcase {
    const char* what;
    bool smtp;
    std::string opts;
    std::string shown;
    std::string popacct;  // "" : the scripted server's
};

}  // namespace

// Login settings that cannot be used: named before any connection, the command never run, exit
// code 78.
TEST(auth, badsettings) {
    const std::string cmd = "SMTP.PASSCMD = touch ran; echo x\nPOP3.PASSCMD = touch ran; echo x\n";
    const badcase cases[] = {
        {"POP3.AUTH without TLS", false, "POP3.AUTH = plain\n" + cmd, "MAILOPT.CFG: POP3.AUTH needs TLS", ""},
        {"SMTP.AUTH without TLS", true, "SMTP.AUTH = on\n" + cmd, "MAILOPT.CFG: SMTP.AUTH needs TLS", ""},
        {"POP3 xoauth2 without its command", false, "POP3.TLS = on\nPOP3.AUTH = xoauth2\n",
         "MAILOPT.CFG: xoauth2 needs POP3.PASSCMD", ""},
        {"SMTP xoauth2 without its command", true, "SMTP.TLS = on\nSMTP.AUTH = xoauth2\n",
         "MAILOPT.CFG: xoauth2 needs SMTP.PASSCMD", ""},
        {"POP3 oauthbearer without its command", false, "POP3.TLS = on\nPOP3.AUTH = oauthbearer\n",
         "MAILOPT.CFG: oauthbearer needs POP3.PASSCMD", ""},
        {"SMTP oauthbearer without its command", true, "SMTP.TLS = on\nSMTP.AUTH = oauthbearer\n",
         "MAILOPT.CFG: oauthbearer needs SMTP.PASSCMD", ""},
        {"POP.CFG's password to another domain", true, "SMTP.TLS = on\nSMTP.AUTH = on\n",
         "MAILOPT.CFG: SMTP.AUTH to another domain needs SMTP.PASSCMD", "joe@pop.example.com"},
    };
    for (const badcase& c : cases) {
        SCOPED_TRACE(c.what);
        tlsscript srv([](tlsside&) {});
        authrun r(srv.hostport(), c.opts + cafile());
        if (!c.popacct.empty()) {
            r.f.popacct = c.popacct;
            writepopcfg(r.tree, r.f);
        }
        termrun t(progopts(r.tree, c.smtp ? "mailput" : "mailget"));
        EXPECT_TRUE(t.waittext(c.shown, runms)) << t.screen();
        EXPECT_EQ(runout(t), 78);
        srv.stop();
        EXPECT_FALSE(srv.connected());
        EXPECT_FALSE(r.tree.exists("ran"));
        EXPECT_EQ(r.tree.mailfiles("q").size(), 1u);
    }
}

// Without a terminal (the plain-text face): the command runs all the same, and its failure is one
// line on standard error.
TEST(auth, passwordcommandwithoutterminal) {
    struct row {
        const char* what;
        std::string cmd;
        int code;
        const char* err;  // on standard error; "" : nothing
    };
    const row rows[] = {
        {"the token sent", printcmd("%s", "tok-plain"), 0, ""},
        {"the command fails", "exit 1", 78, "Password command failed"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        want w;
        w.resp = xoauth("tok-plain");
        tlsscript srv(smtpserve(smtpof(w)));
        authrun r(srv.hostport(), smtpxoauth + cafile() + "SMTP.PASSCMD = " + c.cmd + "\n");
        pipeopts o;
        o.prog = "mailput";
        o.args = {"--batch"};
        o.env = {"POP.CFG=" + r.tree.path(), "WATTCP.CFG=" + r.tree.path()};
        o.cwd = r.tree.path();
        pipeout out = piperun(o, runms);
        EXPECT_EQ(out.code, c.code) << out.err;
        if (*c.err) {
            EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
        }
        if (c.code) srv.stop();
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(r.tree.mailfiles("q").size(), c.code ? 1u : 0u);
        if (c.code == 0) {
            EXPECT_NE(srv.secret().find("AUTH XOAUTH2 " + w.resp + "\r\n"), std::string::npos);
        }
    }
}

// A command that leaves a process behind in its group ("sleep 600 &"), through pipes as cron
// runs it: mailget ends at once, its standard error closes (nothing of the command holds it), and
// the group is gone; the line is judged by the shell's exit status as ever.
TEST(auth, passwordcommandleavesnothingbehind) {
    struct row {
        const char* what;
        std::string cmd;
        int code;
        const char* err;       // on standard error; "" : nothing
        std::string received;  // by the server
    };
    const row rows[] = {
        {"the password used", "echo $$ > group; sleep 600 & echo pw", 0, "",
         "USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n"},
        {"nothing printed", "echo $$ > group; sleep 600 & true", 78, "Password command failed", ""},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        scriptsrv srv(popserve(emptymailbox()));
        authrun r(srv.hostport(), "POP3.PASSCMD = " + c.cmd + "\n");
        pipeopts o;
        o.prog = "mailget";
        o.env = {"POP.CFG=" + r.tree.path(), "WATTCP.CFG=" + r.tree.path()};
        o.cwd = r.tree.path();
        auto start = std::chrono::steady_clock::now();
        pipeout out = piperun(o, runms);  // waits for standard output and error to close
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out.code, c.code) << "-1: a pipe was held open\n" << out.err;
        EXPECT_LT(took, std::chrono::seconds(3));
        if (*c.err) {
            EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
        } else {
            EXPECT_EQ(out.err, "");
        }
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(srv.received(), c.received);
        ASSERT_TRUE(r.tree.exists("group"));
        pid_t group = std::stoi(r.tree.read("group"));
        ASSERT_GT(group, 1);
        EXPECT_EQ(::kill(-group, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

namespace {

// POP3 with TLS from the first byte whose CAPA gives listing ("" : CAPA refused); any AUTH line
// is taken.
popscript capaplan(const std::string& listing) {
    popscript s;
    s.tls.implicit = true;
    s.capa = listing.empty() ? "" : "+OK\r\n" + listing + ".\r\n";
    s.rows = {{"AUTH", "+OK Logged in"}};
    s.statreply = "+OK 0 0";
    s.linems = runms;
    return s;
}

}  // namespace

// A CAPA listing with a SASL line that leaves out the mechanism of POP3.AUTH (GNU Mailutils
// offers no PLAIN): the server does not offer it, said before anything of the secret goes out,
// QUIT, 76. Without a SASL line, or with the mechanism in it, AUTH goes as ever.
TEST(auth, popmechanismnotoffered) {
    const std::string plainresp = b64(std::string("\0joe\0cfgsecret", 14));
    const std::string refusal =
        "mailget: The remote POP server is having problems understanding me: I sent \"AUTH\", I should "
        "have received a reply like ";
    struct row {
        const char* what;
        const char* auth;     // POP3.AUTH
        std::string listing;  // CAPA's, "" : refused
        int code;
        std::string err;     // all of standard error
        std::string secret;  // what the server received inside TLS
    };
    const row rows[] = {
        {"SASL without PLAIN", "plain", "IMPLEMENTATION GNU Mailutils\r\nSASL LOGIN CRAM-MD5\r\nUSER\r\n", 76,
         refusal + "\"SASL PLAIN\", instead I received \"SASL LOGIN CRAM-MD5\".\n", "CAPA\r\nQUIT\r\n"},
        {"SASL without XOAUTH2", "xoauth2", "SASL PLAIN LOGIN\r\n", 76,
         refusal + "\"SASL XOAUTH2\", instead I received \"SASL PLAIN LOGIN\".\n", "CAPA\r\nQUIT\r\n"},
        {"SASL without OAUTHBEARER", "oauthbearer", "SASL PLAIN XOAUTH2\r\n", 76,
         refusal + "\"SASL OAUTHBEARER\", instead I received \"SASL PLAIN XOAUTH2\".\n", "CAPA\r\nQUIT\r\n"},
        {"a SASL line naming none", "plain", "SASL\r\n", 76,
         refusal + "\"SASL PLAIN\", instead I received \"SASL\".\n", "CAPA\r\nQUIT\r\n"},
        {"PLAIN offered, in lower case", "plain", "sasl login plain\r\n", 0, "",
         "CAPA\r\nAUTH PLAIN " + plainresp + "\r\nSTAT\r\nQUIT\r\n"},
        {"XOAUTH2 offered", "xoauth2", "SASL PLAIN XOAUTH2\r\n", 0, "",
         "CAPA\r\nAUTH XOAUTH2 " + xoauth("tok-1") + "\r\nSTAT\r\nQUIT\r\n"},
        {"no SASL line", "plain", "TOP\r\nUSER\r\n", 0, "",
         "CAPA\r\nAUTH PLAIN " + plainresp + "\r\nSTAT\r\nQUIT\r\n"},
        {"CAPA refused", "plain", "", 0, "", "CAPA\r\nAUTH PLAIN " + plainresp + "\r\nSTAT\r\nQUIT\r\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        tlsscript srv(popserve(capaplan(c.listing)));
        std::string opts = "POP3.TLS = on\nPOP3.AUTH = " + std::string(c.auth) + "\n" + cafile();
        if (std::string(c.auth) != "plain") opts += "POP3.USER = " + user + "\nPOP3.PASSCMD = echo tok-1\n";
        authrun r(srv.hostport(), opts);
        pipeopts o;
        o.prog = "mailget";
        o.env = {"POP.CFG=" + r.tree.path(), "WATTCP.CFG=" + r.tree.path()};
        o.cwd = r.tree.path();
        pipeout out = piperun(o, runms);
        EXPECT_EQ(out.code, c.code) << out.err;
        EXPECT_EQ(out.err, c.err);
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(srv.clear(), "");
        EXPECT_EQ(srv.secret(), c.secret);
    }
}
