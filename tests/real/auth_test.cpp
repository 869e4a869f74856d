// SPDX-License-Identifier: MIT
// mailput's SMTP AUTH against the private Postfix, which asks the private Dovecot (through its
// auth socket) whether a login holds: PLAIN and LOGIN, over STARTTLS and over TLS from the first
// byte, the password from POP.CFG or from a password command; a wrong password refused with the
// queue untouched. The trace never holds the password, nor the response that carries it.
#include <gtest/gtest.h>

#include <string>

#include "netcfg.h"
#include "ptyterm.h"
#include "realsrv.h"
#include "sasl.h"
#include "testca.h"

namespace {

constexpr int runms = 60000;  // the longest one run may take
constexpr char login[] = "joe@example.test";
constexpr char secret[] = "smtp pass";

std::string b64(std::string_view raw) {
    char out[256];
    std::size_t n = 0;
    return b64encode(raw, out, n) ? std::string(out, n) : std::string("?");
}

struct putcase {
    const char* what;
    bool tlsport;        // TLS from the first byte, else STARTTLS on the submission listener
    const char* mechs;   // what Postfix offers ("" every mechanism: PLAIN is chosen)
    bool passcmd;        // the password from SMTP.PASSCMD, else POP.CFG's (the same host)
    const char* pass;    // what the client is given
    const char* method;  // Postfix's log of the login; null: refused
};

}  // namespace

TEST(authreal, mailputlogsintopostfix) {
    QM_NEEDSERVER(popserver::available() && smtpserver::available(), "dovecot and postfix");
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    const putcase cases[] = {
        {"PLAIN over STARTTLS, POP.CFG's password", false, "", false, secret, "PLAIN"},
        {"LOGIN over STARTTLS, a password command", false, "login", true, secret, "LOGIN"},
        {"PLAIN over TLS, a password command", true, "", true, secret, "PLAIN"},
        {"LOGIN over TLS, POP.CFG's password", true, "login", false, secret, "LOGIN"},
        {"a wrong password", false, "", false, "wrong pass", nullptr},
    };
    for (const putcase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh pair for every row: a refused login leaves nothing behind for the next.
        popserver pop;
        popopts po;
        po.authsocket = true;
        ASSERT_TRUE(pop.start(login, secret, po)) << pop.error;
        smtpserver smtp;
        smtpopts so;
        so.cert = ca.good.cert;
        so.key = ca.good.key;
        so.saslpath = pop.authsocket;
        so.saslmechs = c.mechs;
        ASSERT_TRUE(smtp.start(so)) << smtp.error;

        tmptree tree;
        writestack(tree, "SOCKDELAY=30\nDEBUG.PROTO=1\nDEBUG.FILE=trace.txt\n");
        tree.mkdir("q");
        tree.write("q/m.SMT", "rcpt@example.test\nunused\nSubject: authenticated\n\nbody\n");
        cfgfields f;
        f.popacct = "joe@127.0.0.1";
        f.poppass = c.passcmd ? "not this one" : c.pass;
        f.smtphost = "127.0.0.1:" + std::to_string(c.tlsport ? smtp.tlsport : smtp.subport);
        f.smtpfiles = tree.at("q");
        writepopcfg(tree, f);
        std::string opts = std::string("SMTP.TLS = ") + (c.tlsport ? "on" : "starttls") +
                           "\nTLS.CAFILE = " + ca.ca.cert + "\nSMTP.AUTH = on\nSMTP.USER = " + login + "\n";
        if (c.passcmd) opts += std::string("SMTP.PASSCMD = printf '%s\\n' '") + c.pass + "'\n";
        tree.write("MAILOPT.CFG", opts, 0600);

        termrun t(progopts(tree, "mailput"));
        if (c.method) {
            ASSERT_TRUE(t.waittext("DONE!!!", runms)) << t.screen() << smtp.log();
            EXPECT_EQ(t.waitexit(runms), 0);
            ASSERT_TRUE(smtp.waitcount(1)) << smtp.log();
            EXPECT_EQ(sentpart(smtp.messages().at(0)), "Subject: authenticated\n\nbody\n");
            EXPECT_TRUE(tree.mailfiles("q").empty());
            EXPECT_NE(smtp.log().find(std::string("sasl_method=") + c.method + ", sasl_username=" + login),
                      std::string::npos)
                << smtp.log();
        } else {
            ASSERT_TRUE(t.waittext("535", runms)) << t.screen() << smtp.log();
            EXPECT_NE(t.screen().find("AUTH PLAIN"), std::string::npos) << t.screen();
            EXPECT_NE(t.screen().find("235 Authentication successful"), std::string::npos) << t.screen();
            t.send(" ");
            ASSERT_TRUE(t.waittext("DONE!!!", runms)) << t.screen();
            EXPECT_EQ(t.waitexit(runms), 77);
            EXPECT_EQ(smtp.count(), 0);
            EXPECT_EQ(tree.mailfiles("q"), std::vector<std::string>{"m.SMT"});
        }
        const std::string trace = tree.read("trace.txt");
        EXPECT_EQ(trace.find(c.pass), std::string::npos) << trace;
        EXPECT_EQ(trace.find(b64(c.pass)), std::string::npos) << trace;
        EXPECT_EQ(trace.find(b64(std::string(1, '\0') + login + '\0' + c.pass)), std::string::npos) << trace;
        EXPECT_NE(trace.find(std::string("> AUTH ") + (c.method ? c.method : "PLAIN")), std::string::npos)
            << trace;
        if (c.method) {
            EXPECT_NE(trace.find("< 235"), std::string::npos) << trace;
        }
    }
}

namespace {

struct popcase {
    const char* what;
    bool tlsport;      // TLS from the first byte, else STLS
    const char* auth;  // POP3.AUTH
    bool passcmd;      // the password from POP3.PASSCMD, else POP.CFG's
    const char* pass;  // what the client is given
    bool accepted;
};

}  // namespace

// POP3.USER as the whole address, beside POP.CFG's short account name; AUTH PLAIN or USER and
// PASS, over TLS either way.
TEST(authreal, mailgetlogsintodovecot) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    const popcase cases[] = {
        {"AUTH PLAIN over TLS, POP.CFG's password", true, "plain", false, "pop pass", true},
        {"AUTH PLAIN after STLS, a password command", false, "plain", true, "pop pass", true},
        {"USER and PASS, a password command", true, "user", true, "pop pass", true},
        {"AUTH PLAIN, a wrong password", true, "plain", false, "wrong pass", false},
    };
    for (const popcase& c : cases) {
        SCOPED_TRACE(c.what);
        popserver srv;
        popopts o;
        o.cert = ca.good.cert;
        o.key = ca.good.key;
        o.more = {{login, "pop pass"}};
        ASSERT_TRUE(srv.start("joe", "other pass", o)) << srv.error;
        srv.add("Subject: one\n\nbody\n");

        tmptree tree;
        writestack(tree, "SOCKDELAY=30\nDEBUG.PROTO=1\nDEBUG.FILE=trace.txt\n");
        tree.mkdir("in");
        cfgfields f;
        f.popacct = "joe@127.0.0.1:" + std::to_string(c.tlsport ? srv.tlsport : srv.port);
        f.poppass = c.passcmd ? "other pass" : c.pass;  // the short name's: never to be used here
        f.popplace = tree.at("in");
        writepopcfg(tree, f);
        std::string opts = std::string("POP3.TLS = ") + (c.tlsport ? "on" : "starttls") +
                           "\nTLS.CAFILE = " + ca.ca.cert + "\nPOP3.AUTH = " + c.auth +
                           "\nPOP3.USER = " + login + "\n";
        if (c.passcmd) opts += std::string("POP3.PASSCMD = \"printf '%s\\n' '") + c.pass + "'\"\n";
        tree.write("MAILOPT.CFG", opts, 0600);

        termrun t(progopts(tree, "mailget"));
        if (c.accepted) {
            ASSERT_TRUE(t.waitat(10, 19, "  DONE!!!", runms)) << t.screen() << srv.log();
            EXPECT_EQ(t.waitexit(5000), 0);
            EXPECT_EQ(srv.remaining(), 0);
            EXPECT_EQ(tree.mailfiles("in").size(), 1u);
            std::vector<std::string> logins = srv.loginlines();
            ASSERT_EQ(logins.size(), 1u) << srv.log();
            EXPECT_NE(logins[0].find(std::string("user=<") + login + ">"), std::string::npos) << logins[0];
            EXPECT_NE(logins[0].find(", TLS"), std::string::npos) << logins[0];
        } else {
            ASSERT_TRUE(t.waittext("-ERR", runms)) << t.screen() << srv.log();
            EXPECT_NE(t.screen().find("AUTH PLAIN"), std::string::npos) << t.screen();
            EXPECT_NE(t.screen().find("+OK Login accepted"), std::string::npos) << t.screen();
            t.send(" ");
            ASSERT_TRUE(t.waitat(10, 19, "  DONE!!!", runms)) << t.screen();
            EXPECT_EQ(t.waitexit(5000), 77);
            EXPECT_EQ(srv.remaining(), 1);
            EXPECT_TRUE(tree.mailfiles("in").empty());
        }
        const std::string trace = tree.read("trace.txt");
        EXPECT_EQ(trace.find(c.pass), std::string::npos) << trace;
        EXPECT_EQ(trace.find(b64(std::string(1, '\0') + login + '\0' + c.pass)), std::string::npos) << trace;
        EXPECT_NE(trace.find(std::string(c.auth[0] == 'p' ? "> AUTH PLAIN ********" : "> PASS ********")),
                  std::string::npos)
            << trace;
    }
}
