// SPDX-License-Identifier: MIT
// The modes of their own, through the real programs on pipes against scripted servers:
// --serverinfo of both programs (what is shown, hostile server text escaped, TLS and the
// certificate that passes or not, and that no login and no mail goes out) and mailget --check
// (the count and size, QUIT without RETR or DELE, the exit codes, no file touched).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netcfg.h"
#include "piperun.h"
#include "popsrv.h"
#include "scriptsrv.h"
#include "smtpsrv.h"
#include "testca.h"
#include "tlsscript.h"

namespace {

constexpr int runms = 15000;  // the longest one run may take

// A run's directory for a server at hostport: POP.CFG naming it for both programs, WATTCP.CFG,
// MAILOPT.CFG (when opts is not empty), an empty mailbox directory and a queue of one file.
struct moderun {
    tmptree tree;

    moderun(const std::string& hostport, const std::string& opts) {
        writestack(tree);
        tree.mkdir("in");
        tree.mkdir("q");
        tree.write("q/a.SMT", "rcpt@example.test\r\nunused\r\nSubject: queued\r\n\r\nbody\r\n");
        cfgfields f;
        f.popacct = "joe@" + hostport;
        f.poppass = "secret";
        f.popplace = tree.at("in");
        f.smtphost = hostport;
        f.smtpfiles = tree.at("q");
        writepopcfg(tree, f);
        if (!opts.empty()) tree.write("MAILOPT.CFG", opts, 0600);
    }

    pipeout run(const char* prog, std::vector<std::string> args) const {
        return piperun(progpipe(tree, prog, std::move(args)), runms);
    }

    // Nothing was made, locked or moved: the mailbox directory empty, the queued file in place.
    void untouched() const {
        EXPECT_EQ(tree.list("in"), std::vector<std::string>{}) << "a lock, a message or a journal";
        EXPECT_EQ(tree.list("q"), std::vector<std::string>{"a.SMT"});
    }
};

std::string portline(int port) { return "port: " + std::to_string(port) + "\n"; }

}  // namespace

// Plain servers whose greeting and listings carry escape sequences, C1 controls and bytes that
// are no UTF-8: each is shown escaped, one item a line; nothing but CAPA or EHLO and QUIT is sent.
TEST(serverinfo, plainserversandhostiletext) {
    struct row {
        const char* what;
        bool pop3;
        std::string greeting;
        std::string listing;  // CAPA's reply (POP3) or EHLO's (SMTP); "" : CAPA refused
        std::string shown;    // after host, address and port
        std::string received;
        int code;
    };
    const row rows[] = {
        {"POP3", true, "+OK \x1b[31mred\x07 ready",
         "+OK\r\nTOP\r\nUIDL\r\nSASL PLAIN \x1b]0;owned\x07\r\nX-\xff\xfe\r\n..dotted\r\n.\r\n",
         "greeting: +OK \\x1b[31mred\\x07 ready\ntls: none\ncapability: TOP\ncapability: UIDL\n"
         "capability: SASL PLAIN \\x1b]0;owned\\x07\ncapability: X-\\xff\\xfe\ncapability: .dotted\n"
         "auth mechanisms: PLAIN \\x1b]0;owned\\x07\n",
         "CAPA\r\nQUIT\r\n", 0},
        {"POP3 without CAPA", true, "+OK hi", "",
         "greeting: +OK hi\ntls: none\nnote: CAPA refused: -ERR unknown\n", "CAPA\r\nQUIT\r\n", 0},
        {"POP3 greeting refused", true,
         "-ERR \x9b"
         "2J busy",
         "", "greeting: -ERR \\x9b2J busy\ntls: none\n", "", 76},
        {"SMTP", false, "220 mail \x1b[2J ESMTP",
         "250-test.local \x1b[H\r\n250-PIPELINING\r\n250-AUTH PLAIN \xc2\x9b"
         "1m\r\n250 8BITMIME",
         "greeting: 220 mail \\x1b[2J ESMTP\ntls: none\ncapability: PIPELINING\n"
         "capability: AUTH PLAIN \\xc2\\x9b1m\ncapability: 8BITMIME\nauth mechanisms: PLAIN \\xc2\\x9b1m\n",
         "EHLO client.test\r\nQUIT\r\n", 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        popscript p = popgreeting(c.greeting);
        p.capa = c.listing;
        smtpscript s = smtpgreeting(c.greeting);
        s.ehlo = c.listing;
        scriptsrv srv(c.pop3 ? scriptsrv::script(popserve(p)) : scriptsrv::script(smtpserve(s)));
        moderun r(srv.hostport(), "");
        pipeout out = r.run(c.pop3 ? "mailget" : "mailput", {"--serverinfo"});
        EXPECT_EQ(out.code, c.code) << out.err;
        EXPECT_EQ(out.out, "host: 127.0.0.1\naddress: 127.0.0.1\n" + portline(srv.port()) + c.shown);
        EXPECT_EQ(srv.received(), c.received);
        r.untouched();
    }
}

// TLS, as the settings ask for it or as the server offers it: the certificate's details, its
// fingerprint as POP3.FINGERPRINT takes it, and whether it passed; one that does not is reported
// in full, and the run ends with 69 before anything goes inside TLS.
TEST(serverinfo, tlsandthecertificate) {
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    const std::string trust = "TLS.CAFILE = " + ca.ca.cert + "\n";
    struct row {
        const char* what;
        bool pop3;
        std::string opts;
        tlsplan tls;
        const char* way;            // the "tls:" line
        std::string verified;       // the "certificate verified" line
        std::string clear, secret;  // what the server received
        int code;
    };
    const row rows[] = {
        {"STLS as CAPA offers it",
         true,
         trust,
         {false, hs::tls, &testca::good, "", true, ""},
         "STLS",
         "certificate verified: yes\n",
         "CAPA\r\nSTLS\r\n",
         "CAPA\r\nQUIT\r\n",
         0},
        {"STLS, another host's certificate",
         true,
         "POP3.TLS = starttls\n" + trust,
         {false, hs::tls, &testca::other, "", true, ""},
         "STLS",
         "certificate verified: no: certificate verify failed: IP address mismatch\n",
         "CAPA\r\nSTLS\r\n",
         "",
         69},
        {"SMTP over TLS from the first byte",
         false,
         "SMTP.TLS = on\n" + trust,
         {true, hs::tls, &testca::good, "", false, ""},
         "TLS from the first byte",
         "certificate verified: yes\n",
         "",
         "EHLO client.test\r\nQUIT\r\n",
         0},
        {"SMTP, a self-signed certificate",
         false,
         "SMTP.TLS = on\n" + trust,
         {true, hs::tls, &testca::self, "", false, ""},
         "TLS from the first byte",
         "certificate verified: no: certificate verify failed: self-signed certificate\n",
         "",
         "",
         69},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        popscript p;
        p.capa = "+OK\r\nSTLS\r\nUIDL\r\n.\r\n";
        p.tls = c.tls;
        smtpscript s;
        s.tls = c.tls;
        tlsscript srv(c.pop3 ? tlsscript::script(popserve(p)) : tlsscript::script(smtpserve(s)));
        moderun r(srv.hostport(), c.opts);
        pipeout out = r.run(c.pop3 ? "mailget" : "mailput", {"--serverinfo"});
        EXPECT_EQ(out.code, c.code) << out.err;
        const certfiles& cert = ca.*(c.tls.cert);
        for (const std::string& want : std::vector<std::string>{
                 std::string("tls: ") + c.way + "\n", "certificate subject: O = Quelmar tests, CN = ",
                 "certificate fingerprint: " + fingerprint(cert.cert) + "\n",
                 "certificate checked against: TLS.CAFILE " + ca.ca.cert + "\n", c.verified})
            EXPECT_NE(out.out.find(want), std::string::npos) << want << " in\n" << out.out;
        EXPECT_NE(out.out.find("certificate not after: "), std::string::npos) << out.out;
        if (c.code == 0) EXPECT_NE(out.out.find("tls version: TLSv1."), std::string::npos) << out.out;
        else EXPECT_NE(out.err, "");  // the failure named as a run names it
        if (c.code) srv.stop();
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(srv.clear().substr(0, c.clear.size()), c.clear);
        if (c.tls.implicit || c.code) {
            EXPECT_EQ(srv.clear().find("QUIT"), std::string::npos) << srv.clear();
        }
        EXPECT_EQ(srv.secret(), c.secret);
        r.untouched();
    }
}

// A server that cannot be reached: nothing on standard output, the failure named on standard
// error, and the codes of a run.
TEST(serverinfo, unreachable) {
    const std::string refused = "127.0.0.1:" + std::to_string(closedport());
    struct row {
        const char* prog;
        std::string host;
        int code;
        const char* err;
    };
    const row rows[] = {
        {"mailget", "1.2.3.999", 68, "Failed to Resolve Host"},
        {"mailput", "1.2.3.999", 68, "Failed to Resolve Host"},
        {"mailget", refused, 69, "Connection refused"},
        {"mailput", refused, 69, "Connection refused"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(std::string(c.prog) + " " + c.host);
        moderun r(c.host, "");
        pipeout out = r.run(c.prog, {"--serverinfo"});
        EXPECT_EQ(out.code, c.code) << out.err;
        EXPECT_EQ(out.out, "");
        EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
        r.untouched();
    }
}

// --check: a login and STAT as a run makes them (with PIPELINING, in one write), the count and
// the size on standard output, QUIT, and nothing fetched, deleted or made.
TEST(check, countsizeandcodes) {
    struct row {
        const char* what;
        std::string opts;
        popscript script;
        std::string out;
        std::string received;
        int code;
    };
    popscript three;
    three.msgs = {"a\r\n", "b\r\n", "c\r\n"};
    three.statreply = "+OK 3 4500";
    popscript none = emptymailbox();
    popscript nosize = three;
    nosize.statreply = "+OK 3";
    popscript piped = three;
    piped.capa = "+OK\r\nPIPELINING\r\nUIDL\r\n.\r\n";
    piped.uidl = "+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n";
    piped.list = "+OK\r\n1 3\r\n2 3\r\n3 3\r\n.\r\n";
    popscript refused = three;
    refused.passreply = "-ERR no";
    const std::string login = "USER joe\r\nPASS secret\r\n";
    const row rows[] = {
        {"mail waiting", "", three, "messages: 3\nsize: 4500\n", login + "STAT\r\nQUIT\r\n", 0},
        {"no mail", "", none, "messages: 0\nsize: 0\n", login + "STAT\r\nQUIT\r\n", 79},
        {"STAT without a size", "", nosize, "messages: 3\nsize: unknown\n", login + "STAT\r\nQUIT\r\n", 0},
        {"pipelined, the listings behind STAT passed over", "POP3.CAPA = on\nPOP3.SIZECHECK = on\n", piped,
         "messages: 3\nsize: 4500\n", "CAPA\r\n" + login + "STAT\r\nLIST\r\nUIDL\r\nQUIT\r\n", 0},
        {"login refused", "", refused, "", login + "QUIT\r\n", 77},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        scriptsrv srv(popserve(c.script));
        moderun r(srv.hostport(), c.opts);
        pipeout out = r.run("mailget", {"--check"});
        EXPECT_EQ(out.code, c.code) << out.err;
        EXPECT_EQ(out.out, c.out);
        EXPECT_EQ(srv.received(), c.received);
        r.untouched();
    }
}

// The modes on the command line: with --config and --verbose they run as asked; two modes, or
// --check for mailput, are a usage error before anything else.
TEST(check, commandline) {
    scriptsrv srv(popserve(emptymailbox()));
    moderun r(srv.hostport(), "");
    pipeopts o;
    o.prog = "mailget";
    o.args = {"--config", r.tree.path(), "--verbose", "--check"};
    pipeout out = piperun(o, runms);
    EXPECT_EQ(out.code, 79) << out.err;
    EXPECT_NE(out.out.find("messages: 0\nsize: 0\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("Getting Status..."), std::string::npos) << out.out;  // --verbose's steps
    EXPECT_EQ(out.out.find("the run failed"), std::string::npos) << out.out;     // no mail is no failure

    struct row {
        const char* prog;
        std::vector<std::string> args;
        const char* err;
    };
    const row rows[] = {
        {"mailget",
         {"--serverinfo", "--check"},
         "mailget: --serverinfo and --check cannot be used together\n"},
        {"mailget", {"--check", "--batch", "--serverinfo"}, "cannot be used together"},
        {"mailput", {"--check"}, "mailput: unknown option '--check'\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.args.front());
        pipeout bad = r.run(c.prog, c.args);
        EXPECT_EQ(bad.code, 64);
        EXPECT_NE(bad.err.find(c.err), std::string::npos) << bad.err;
        EXPECT_EQ(bad.out, "");
    }
    EXPECT_EQ(srv.received(), "USER joe\r\nPASS secret\r\nSTAT\r\nQUIT\r\n");  // the one run's
}
