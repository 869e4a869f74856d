// SPDX-License-Identifier: MIT
// TLS through the real programs in a pseudo-terminal, against a scripted server that speaks TLS
// with the test CA's certificates: the sessions that go through and every way one must not. For
// each case, what the user sees and what the server received, in the clear and inside TLS: a
// login or a message never goes out in the clear, and a bad MAILOPT.CFG never reaches a server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "netcfg.h"
#include "popsrv.h"
#include "ptyterm.h"
#include "smtpsrv.h"
#include "testca.h"
#include "tlsscript.h"

namespace {

constexpr int runms = 15000;  // the longest one run may take
constexpr int keysmax = 8;    // alerts a run may show before it ends

enum class prog { get, put };

// What the scripted server does.
struct plan {
    bool implicit = false;  // TLS from the first byte
    hs how = hs::tls;
    certfiles testca::*cert = &testca::good;
    std::string upgrade;  // the reply to STLS or STARTTLS ("" : the protocol's own "yes")
    std::string inject;   // bytes sent in the clear right behind that reply
    std::string ehlo = "250-test.local\r\n250-PIPELINING\r\n250 STARTTLS";
    std::string ehlotls = "250-test.local\r\n250 PIPELINING";  // EHLO inside TLS
};

const std::string message =
    "Subject: over TLS\r\n\r\n..a stuffed line\r\n" + std::string(20000, 'x') + "\r\nend\r\n";
const std::string storedmsg =
    "Subject: over TLS\r\n\r\n.a stuffed line\r\n" + std::string(20000, 'x') + "\r\nend\r\n";

// The plan as the scripted servers take it: POP3 with one message, SMTP taking one.
tlsplan tlsof(const plan& p) { return {p.implicit, p.how, p.cert, p.upgrade, true, p.inject}; }

popscript popof(const plan& p) {
    popscript s;
    s.tls = tlsof(p);
    s.passreply = "+OK";
    s.statreply = "+OK 1 " + std::to_string(message.size());
    s.msgs = {message};
    s.linems = runms;
    return s;
}

smtpscript smtpof(const plan& p) {
    smtpscript s;
    s.tls = tlsof(p);
    s.ehlo = p.ehlo;
    s.ehlotls = p.ehlotls;
    s.unknown = "500 what";
    s.linems = runms;
    return s;
}

// A run's directory: POP.CFG for the server, WATTCP.CFG, MAILOPT.CFG, a mailbox and a queue.
struct tlsrun {
    tmptree tree;
    cfgfields f;

    tlsrun(const tlsscript& srv, const std::string& opts, int optmode = 0600,
           const std::string& stack = "SOCKDELAY=5\n") {
        writestack(tree, stack);
        tree.mkdir("in");
        tree.mkdir("q");
        tree.write("q/a.SMT", "rcpt@example.test\r\nunused\r\nSubject: queued\r\n\r\nthe body\r\n");
        f.popacct = "joe@" + srv.hostport();
        f.poppass = "secret";
        f.popplace = tree.at("in");
        f.smtphost = srv.hostport();
        f.smtpfiles = tree.at("q");
        writepopcfg(tree, f);
        tree.write("MAILOPT.CFG", opts, optmode);
        ::chmod(tree.at("MAILOPT.CFG").c_str(), static_cast<mode_t>(optmode));  // the umask aside
    }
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
std::string pinof(certfiles testca::*c) { return fingerprint((testcerts().*c).cert); }

const std::string smtpsent =
    "EHLO client.test\r\nMAIL FROM:<me@client.test>\r\nRCPT TO:<rcpt@example.test>\r\nDATA\r\n"
    "Subject: queued\r\n\r\nthe body\r\n.\r\nQUIT\r\n";

struct tlscase {
    const char* what;
    prog program;
    std::string opts;  // MAILOPT.CFG
    plan p;
    std::vector<std::string> shown;  // texts the screen must show, in any order
    std::string clear;               // what the server received in the clear
    std::string secret;              // what it received inside TLS
    bool done;                       // the run ends with "DONE!!!"
    bool reached = true;             // the server saw a connection
    bool hello = false;              // the clear part is a ClientHello and no text
    int optmode = 0600;
    int sockdelay = 5;  // SOCKDELAY, which bounds a handshake
};

// The parts of the cases shared by the tables.
const std::string poptls = "POP3.TLS = on\n", popstls = "POP3.TLS = starttls\n";
const std::string smtptls = "SMTP.TLS = on\n", smtpstarttls = "SMTP.TLS = starttls\n";
const std::string popsecret = "CAPA\r\nUSER joe\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n";
const plan implicit = [] {
    plan p;
    p.implicit = true;
    return p;
}();

template <typename T>
plan with(plan p, T plan::*field, T value) {
    p.*field = value;
    return p;
}

std::vector<tlscase> throughcases() {
    return {
        {"POP3, TLS from the first byte",
         prog::get,
         poptls + cafile(),
         implicit,
         {"Starting TLS..."},
         "",
         popsecret,
         true},
        {"POP3, STLS", prog::get, popstls + cafile(), {}, {"Starting TLS..."}, "STLS\r\n", popsecret, true},
        {"POP3, STLS with POP3.CAPA off",
         prog::get,
         popstls + cafile() + "POP3.CAPA = off\n",
         {},
         {"Starting TLS..."},
         "STLS\r\n",
         popsecret.substr(6),
         true},
        {"SMTP, TLS from the first byte",
         prog::put,
         smtptls + cafile(),
         implicit,
         {"Starting TLS..."},
         "",
         smtpsent,
         true},
        {"SMTP, STARTTLS",
         prog::put,
         smtpstarttls + cafile(),
         {},
         {"Starting TLS..."},
         "EHLO client.test\r\nSTARTTLS\r\n",
         smtpsent,
         true},
        {"the self-signed server, pinned",
         prog::get,
         poptls + "POP3.FINGERPRINT = " + pinof(&testca::self) + "\n",
         with(implicit, &plan::cert, &testca::self),
         {},
         "",
         popsecret,
         true},
    };
}

// The certificate is refused: nothing but the handshake reaches the server.
std::vector<tlscase> certcases() {
    return {
        {"the CA is not trusted",
         prog::get,
         poptls,
         implicit,
         {"Server certificate not trusted"},
         "",
         "",
         false},
        {"the certificate is for another host",
         prog::get,
         poptls + cafile(),
         with(implicit, &plan::cert, &testca::other),
         {"Server certificate is for another host"},
         "",
         "",
         false},
        {"the certificate has expired",
         prog::put,
         smtpstarttls + cafile(),
         with(plan{}, &plan::cert, &testca::expired),
         {"Server certificate has expired"},
         "EHLO client.test\r\nSTARTTLS\r\n",
         "",
         false},
        {"another fingerprint is pinned",
         prog::get,
         poptls + cafile() + "POP3.FINGERPRINT = " + pinof(&testca::self) + "\n",
         implicit,
         {"Server fingerprint does not match"},
         "",
         "",
         false},
    };
}

// The server will not or cannot start TLS, or a command is injected behind its reply, which must
// never be taken as the server's inside TLS.
std::vector<tlscase> refusalcases() {
    return {
        {"STLS refused",
         prog::get,
         popstls + cafile(),
         with(plan{}, &plan::upgrade, std::string("-ERR not here")),
         {"STLS", "-ERR not here", "+OK Begin TLS negotiation"},
         "STLS\r\nQUIT\r\n",
         "",
         true},
        {"STARTTLS not offered",
         prog::put,
         smtpstarttls + cafile(),
         with(plan{}, &plan::ehlo, std::string("250-test.local\r\n250 PIPELINING")),
         {"Server does not offer STARTTLS"},
         "EHLO client.test\r\nQUIT\r\n",
         "",
         false},
        {"STARTTLS refused",
         prog::put,
         smtpstarttls + cafile(),
         with(plan{}, &plan::upgrade, std::string("454 4.7.0 TLS not available")),
         {"STARTTLS", "454 4.7.0 TLS not available", "220 Ready to start TLS"},
         "EHLO client.test\r\nSTARTTLS\r\nQUIT\r\n",
         "",
         true},
        {"EHLO refused",
         prog::put,
         smtpstarttls + cafile(),
         with(plan{}, &plan::ehlo, std::string("550 no EHLO here")),
         {"EHLO client.test", "550 no EHLO here", "250 Hello, Pleased to Meet You."},
         "EHLO client.test\r\nQUIT\r\n",
         "",
         true},
        {"a plain server on a TLS port",
         prog::get,
         poptls + cafile(),
         with(implicit, &plan::how, hs::plain),
         {"TLS handshake failed"},
         "",
         "",
         false,
         true,
         true},
        {"a server silent in the handshake",
         prog::get,
         poptls + cafile(),
         with(implicit, &plan::how, hs::mute),
         {"TLS handshake failed"},
         "",
         "",
         false,
         true,
         true,
         0600,
         1},
        {"a close during the handshake",
         prog::put,
         smtptls + cafile(),
         with(implicit, &plan::how, hs::drop),
         {"TLS handshake failed"},
         "",
         "",
         false,
         true,
         true},
        {"bytes behind the STLS reply",
         prog::get,
         popstls + cafile(),
         with(plan{}, &plan::inject, std::string("+OK injected\r\n")),
         {"TLS handshake failed"},
         "STLS\r\n",
         "",
         false},
        {"bytes behind the STARTTLS reply",
         prog::put,
         smtpstarttls + cafile(),
         with(plan{}, &plan::inject, std::string("250 injected\r\n")),
         {"TLS handshake failed"},
         "EHLO client.test\r\nSTARTTLS\r\n",
         "",
         false},
    };
}

// MAILOPT.CFG that cannot be used: the run ends before any connection.
std::vector<tlscase> optcases() {
    return {
        {"MAILOPT.CFG writable by others",
         prog::get,
         poptls,
         {},
         {"MAILOPT.CFG can be changed by other users"},
         "",
         "",
         false,
         false,
         false,
         0666},
        {"an unknown key",
         prog::put,
         "SMTP.STARTTLS = on\n",
         {},
         {"MAILOPT.CFG: unknown key SMTP.STARTTLS = \"on\""},
         "",
         "",
         false,
         false},
        {"a bad value",
         prog::get,
         "POP3.TLS = maybe\n",
         {},
         {"MAILOPT.CFG: bad value \"maybe\" for POP3.TLS"},
         "",
         "",
         false,
         false},
    };
}

// One case through the program: the screen, the exit with code, the bytes the server received,
// the mail.
void runcase(const tlscase& c, int code) {
    SCOPED_TRACE(c.what);
    {
        plan p = c.p;
        tlsscript srv(c.program == prog::get ? popserve(popof(p)) : smtpserve(smtpof(p)));
        tlsrun r(srv, c.opts, c.optmode, "SOCKDELAY=" + std::to_string(c.sockdelay) + "\n");
        termrun t(progopts(r.tree, c.program == prog::get ? "mailget" : "mailput"));
        for (const std::string& text : c.shown)
            EXPECT_TRUE(t.waittext(text, runms)) << text << "\n" << t.screen();
        std::string screen = t.screen();
        EXPECT_EQ(runout(t), code) << screen;
        EXPECT_EQ(t.output().find("DONE!!!") != std::string::npos, c.done) << t.screen();
        if (c.reached) {
            ASSERT_TRUE(srv.done(runms + 2000));
        } else {
            srv.stop();
        }
        EXPECT_EQ(srv.connected(), c.reached);
        if (c.hello) {
            for (const char* word : {"USER", "PASS", "EHLO", "MAIL"})
                EXPECT_EQ(srv.clear().find(word), std::string::npos) << word;
        } else {
            EXPECT_EQ(srv.clear(), c.clear);
        }
        EXPECT_EQ(srv.secret(), c.secret);
        // A message is stored, or a queued file delivered, only over a session that went through.
        bool delivered = !c.secret.empty();
        if (c.program == prog::get) {
            std::vector<std::string> in = r.tree.mailfiles("in");
            ASSERT_EQ(in.size(), delivered ? 1u : 0u) << screen;
            if (delivered) {
                EXPECT_EQ(r.tree.read("in/" + in.front()), storedmsg);
            }
        } else {
            EXPECT_EQ(r.tree.exists("q/a.SMT"), !delivered);
        }
    }
}

// The cases of a table, each with its exit code (one code for all when only one is given).
void runcases(const std::vector<tlscase>& table, const std::vector<int>& codes) {
    ASSERT_TRUE(testcerts().error.empty()) << testcerts().error;
    ASSERT_TRUE(codes.size() == 1 || codes.size() == table.size());
    for (std::size_t i = 0; i < table.size(); ++i) runcase(table[i], codes.size() == 1 ? codes[0] : codes[i]);
}

}  // namespace

TEST(tls, sessionsthatgothrough) { runcases(throughcases(), {0}); }
TEST(tls, refusedcertificates) { runcases(certcases(), {69}); }
// STLS refused (76), STARTTLS not offered (69), refused with 454 (75), EHLO refused (76), and five
// handshakes that fail (69).
TEST(tls, serversthatwillnotstarttls) { runcases(refusalcases(), {76, 69, 75, 76, 69, 69, 69, 69, 69}); }
TEST(tls, unusablemailoptstopsbeforeanyconnection) { runcases(optcases(), {78}); }

// The trace tells why a certificate was refused and gives its fingerprint in the form
// POP3.FINGERPRINT takes, so that a user can pin a self-signed server; a session that goes
// through is traced with its version and cipher, and its lines as in the clear.
TEST(tls, tracetellshowtopin) {
    ASSERT_TRUE(testcerts().error.empty()) << testcerts().error;
    const std::string pin = pinof(&testca::self);
    for (bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "not pinned");
        plan p;
        p.implicit = true;
        p.cert = &testca::self;
        tlsscript srv(popserve(popof(p)));
        tlsrun r(srv, "POP3.TLS = on\n" + (pinned ? "POP3.FINGERPRINT = " + pin + "\n" : cafile()), 0600,
                 "SOCKDELAY=5\nDEBUG.PROTO=1\nDEBUG.FILE=trace.txt\n");
        termrun t(progopts(r.tree, "mailget"));
        EXPECT_TRUE(t.waittext(pinned ? "DONE!!!" : "Server certificate not trusted", runms)) << t.screen();
        EXPECT_EQ(runout(t), pinned ? 0 : 69);
        ASSERT_TRUE(srv.done(runms));
        std::string trace = r.tree.read("trace.txt");
        EXPECT_NE(trace.find("* TLS: fingerprint " + pin), std::string::npos) << trace;
        EXPECT_NE(trace.find("CN = localhost"), std::string::npos) << trace;
        if (pinned) {
            EXPECT_NE(trace.find("* TLS: TLSv1.3, TLS_"), std::string::npos) << trace;
            EXPECT_NE(trace.find("> PASS ********"), std::string::npos) << trace;
            EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
        } else {
            EXPECT_NE(trace.find("* TLS: Server certificate not trusted: certificate verify failed"),
                      std::string::npos)
                << trace;
        }
    }
}
