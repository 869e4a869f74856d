// SPDX-License-Identifier: MIT
// mailget and mailput over TLS to the private Dovecot and Postfix, in both of each server's modes
// (TLS from the first byte, and STLS or STARTTLS on the plain port), the ports and the trusted CA
// given by MAILOPT.CFG: the mail arrives exactly, and a login only ever went inside TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netcfg.h"
#include "ptyterm.h"
#include "realsrv.h"
#include "testca.h"

namespace {

// Each case starts its own server and a fresh temporary tree, writes the account and TLS settings
// into that tree, and only then runs the real program in a terminal. The screen text and exit
// status tell how the run ended. What arrived is then compared byte for byte with what was put in,
// both sides sorted so that file names and delivery order don't matter. The server's mailbox and
// log supply what the screen can't show, such as whether a login happened and whether it was
// encrypted.
constexpr int runms = 60000;  // the longest one run may take

// Messages that test the line rules over TLS, and one of several megabytes, many TLS records long.
std::vector<std::string> popsources() {
    std::string big = "From: big@test\nSubject: three megabytes\n\n";
    // The size is tested before each pass, so the text ends on a whole line just past 3 MiB: about
    // 38,000 lines of some 82 bytes, with a dot line before every 500th, the first included.
    for (int i = 0; big.size() < 3u * 1024 * 1024; ++i) {
        if (i % 500 == 0) big += ".a line that begins with a dot\n";
        big += "line " + std::to_string(i) + " " + std::string(70, static_cast<char>('a' + i % 26)) + "\n";
    }
    // A lone dot ends a multi-line POP3 reply, so these texts come through whole only if stuffing
    // is undone at true line starts. The third also has a bare CR before a dot, and a fake "+OK"
    // line after it.
    return {
        "From: dots@test\nSubject: dots\n\n.starts with a dot\n..two dots\n.\n .\nend\n",
        "From: empty@test\nSubject: empty body\n\n",
        "From: crafted@test\nSubject: injection\n\nabc\r.\n+OK x\n.\nend\n",
        "From: long@test\nSubject: long line\n\n" + std::string(3000, 'x') + "\nshort\n",
        big,
    };
}

std::vector<std::string> popfiles(const tmptree& t) {
    std::vector<std::string> got;
    for (const std::string& n : t.mailfiles("in")) got.push_back(t.read("in/" + n));
    std::sort(got.begin(), got.end());
    return got;
}

// The two settings must agree: "on" goes with the implicit-TLS port, "starttls" with the plain
// one.
struct popmode {
    const char* what;
    const char* tls;  // POP3.TLS
    bool tlsport;     // the implicit-TLS listener, else STLS on the plain one
};

}  // namespace

TEST(tlsreal, mailgetoverbothdovecotmodes) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    const std::vector<std::string> src = popsources();
    std::vector<std::string> want;
    for (const std::string& m : src) want.push_back(crlf(m));
    // Sorted after the conversion to CR LF, since the stored files are sorted in that form and a
    // CR can change the order.
    std::sort(want.begin(), want.end());
    for (const popmode& m :
         {popmode{"TLS from the first byte", "on", true}, popmode{"STLS", "starttls", false}}) {
        SCOPED_TRACE(m.what);
        popserver srv;
        popopts o;
        o.cert = ca.good.cert;
        o.key = ca.good.key;
        ASSERT_TRUE(srv.start("joe", "pop pass", o)) << srv.error;
        for (const std::string& msg : src) srv.add(msg);

        tmptree tree;
        writestack(tree, "SOCKDELAY=30\n");
        tree.mkdir("in");
        cfgfields f;
        f.popacct = "joe@127.0.0.1:" + std::to_string(m.tlsport ? srv.tlsport : srv.port);
        f.poppass = "pop pass";
        f.popplace = tree.at("in");
        writepopcfg(tree, f);
        tree.write("MAILOPT.CFG", std::string("POP3.TLS = ") + m.tls + "\nTLS.CAFILE = " + ca.ca.cert + "\n",
                   0600);
        termrun t(progopts(tree, "mailget"));
        ASSERT_TRUE(t.waitat(10, 19, "  DONE!!!", runms)) << t.screen() << srv.log();
        EXPECT_EQ(t.waitexit(5000), 0);

        std::vector<std::string> got = popfiles(tree);
        // The loop below indexes got by want's size, so a differing count has to stop the test
        // here.
        ASSERT_EQ(got.size(), want.size());
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes rather than megabytes of
        // text.
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_TRUE(got[i] == want[i]) << "message " << i << ": " << got[i].size() << " bytes stored, "
                                           << want[i].size() << " expected";
        EXPECT_EQ(srv.remaining(), 0) << srv.log();
        std::vector<std::string> logins = srv.loginlines();
        // Dovecot takes passwords in the clear from loopback, so a completed download doesn't
        // prove encryption; the login line in the log does.
        ASSERT_EQ(logins.size(), 1u) << srv.log();
        EXPECT_NE(logins[0].find(", TLS"), std::string::npos) << logins[0];
    }
}

// Dovecot with a certificate that must be refused, and the self-signed one pinned: the refused
// ones never see a login, and the mailbox stays as it was.
TEST(tlsreal, dovecotcertificates) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    struct cs {
        const char* what;
        const certfiles* cert;
        std::string opts;
        const char* shown;  // null: the run goes through
    };
    // Each refusal has one cause. The expired certificate comes with its CA trusted, so only the
    // date is wrong; the good one comes with no CAFILE, so its issuer is unknown. The pinned one
    // also has no CAFILE and must be accepted on its fingerprint alone.
    const cs cases[] = {
        {"expired", &ca.expired, "TLS.CAFILE = " + ca.ca.cert + "\n", "Server certificate has expired"},
        {"the system's store", &ca.good, "", "Server certificate not trusted"},
        {"self-signed, pinned", &ca.self, "POP3.FINGERPRINT = " + fingerprint(ca.self.cert) + "\n", nullptr},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        popserver srv;
        popopts o;
        o.cert = c.cert->cert;
        o.key = c.cert->key;
        ASSERT_TRUE(srv.start("joe", "pop pass", o)) << srv.error;
        srv.add("Subject: one\n\nbody\n");
        tmptree tree;
        writestack(tree, "SOCKDELAY=30\n");
        tree.mkdir("in");
        cfgfields f;
        f.popacct = "joe@127.0.0.1:" + std::to_string(srv.port);
        f.poppass = "pop pass";
        f.popplace = tree.at("in");
        writepopcfg(tree, f);
        // All the cases use STLS, so the connection is already open in the clear when the
        // certificate is judged.
        tree.write("MAILOPT.CFG", "POP3.TLS = starttls\n" + c.opts, 0600);
        termrun t(progopts(tree, "mailget"));
        if (c.shown) {
            ASSERT_TRUE(t.waittext(c.shown, runms)) << t.screen() << srv.log();
            // The key is sent only once the message has been seen, and the exit status is read
            // after it.
            t.send(" ");
            EXPECT_EQ(t.waitexit(5000), 69);  // a refused certificate
            EXPECT_EQ(srv.remaining(), 1);
            EXPECT_TRUE(srv.loginlines().empty()) << srv.log();
            EXPECT_TRUE(tree.mailfiles("in").empty());
        } else {
            ASSERT_TRUE(t.waitat(10, 19, "  DONE!!!", runms)) << t.screen() << srv.log();
            EXPECT_EQ(t.waitexit(5000), 0);
            EXPECT_EQ(srv.remaining(), 0);
            EXPECT_EQ(popfiles(tree), std::vector<std::string>{"Subject: one\r\n\r\nbody\r\n"});
        }
    }
}

TEST(tlsreal, mailputoverbothpostfixmodes) {
    QM_NEEDSERVER(smtpserver::available(), "Postfix");
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    std::string big = "Subject: big\n\n";
    // Every 300th line, the first included, starts with a dot, so stuffing is needed throughout
    // the megabyte.
    for (int i = 0; big.size() < 1024 * 1024; ++i)
        big += (i % 300 == 0 ? "." : "") + std::string(76, 'b') + "\n";
    const std::vector<std::string> bodies = {
        "Subject: dots\n\n.\n..\n.x\nend\n",
        "Subject: long\n\n" + std::string(3000, 'L') + "\n",
        big,
    };
    struct mode {
        const char* what;
        const char* tls;  // SMTP.TLS
        bool tlsport;     // the wrapper-mode listener, else the one that requires STARTTLS
    };
    for (const mode& m : {mode{"STARTTLS", "starttls", false}, mode{"TLS from the first byte", "on", true}}) {
        SCOPED_TRACE(m.what);
        smtpserver srv;
        smtpopts o;
        o.cert = ca.good.cert;
        o.key = ca.good.key;
        // No saslpath is set and no SMTP login is configured, so this test covers encryption and
        // content, not authentication.
        ASSERT_TRUE(srv.start(o)) << srv.error;
        tmptree tree;
        writestack(tree, "SOCKDELAY=60\n");
        tree.mkdir("q");
        for (std::size_t i = 0; i < bodies.size(); ++i)
            tree.write("q/m" + std::to_string(i) + ".SMT",
                       "rcpt" + std::to_string(i) + "@example.test\nunused\n" +
                           "X-Qm-Id: " + std::to_string(i) + "\n" + bodies[i]);
        cfgfields f;
        f.smtphost = "127.0.0.1:" + std::to_string(m.tlsport ? srv.tlsport : srv.subport);
        f.smtpfiles = tree.at("q");
        writepopcfg(tree, f);
        tree.write("MAILOPT.CFG", std::string("SMTP.TLS = ") + m.tls + "\nTLS.CAFILE = " + ca.ca.cert + "\n",
                   0600);
        termrun t(progopts(tree, "mailput"));
        ASSERT_TRUE(t.waittext("DONE!!!", runms)) << t.screen() << srv.log();
        EXPECT_EQ(t.waitexit(runms), 0);
        // Postfix accepts a message before it delivers it, so the maildir may still be filling
        // after the program has exited.
        ASSERT_TRUE(srv.waitcount(static_cast<int>(bodies.size()))) << srv.log();
        std::vector<std::string> got;
        // sentpart drops only the leading trace headers, so it stops at X-Qm-Id, the first header
        // the client sent.
        for (const std::string& msg : srv.messages()) got.push_back(sentpart(msg));
        std::vector<std::string> want;
        for (std::size_t i = 0; i < bodies.size(); ++i)
            want.push_back("X-Qm-Id: " + std::to_string(i) + "\n" + bodies[i]);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_TRUE(got == want) << srv.log();
        // A message that was sent must also leave the queue directory, or the next run would send
        // it again.
        EXPECT_TRUE(tree.mailfiles("q").empty());
    }
}
