// SPDX-License-Identifier: MIT
// The modes of their own against the private Dovecot and Postfix: --serverinfo over each server's
// two TLS modes, its fingerprint the one `openssl x509 -fingerprint -sha256` prints for the
// server's certificate, a certificate of the wrong authority reported in full with 69; and
// mailget --check on a mailbox with mail and on an empty one, the mailbox left as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "netcfg.h"
#include "piperun.h"
#include "realsrv.h"
#include "testca.h"

namespace {

constexpr int runms = 30000;  // the longest one run may take

// What `openssl x509 -noout -fingerprint -sha256` prints for the certificate file, in the form
// MAILOPT.CFG takes: "sha256 Fingerprint=AB:..." without its name and line end.
std::string opensslpin(const std::string& certfile) {
    const std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + certfile + "'";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    std::size_t eq = out.find('=');
    if (eq == std::string::npos) return "";
    out = out.substr(eq + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A run's directory naming one server for both programs, with MAILOPT.CFG.
struct realrun {
    tmptree tree;

    realrun(const std::string& pophost, const std::string& smtphost, const std::string& opts) {
        writestack(tree, "SOCKDELAY=30\n");
        tree.mkdir("in");
        tree.mkdir("q");
        cfgfields f;
        f.popacct = "joe@" + pophost;
        f.poppass = "pop pass";
        f.popplace = tree.at("in");
        f.smtphost = smtphost;
        f.smtpfiles = tree.at("q");
        writepopcfg(tree, f);
        tree.write("MAILOPT.CFG", opts, 0600);
    }

    pipeout run(const char* prog, const char* mode) const {
        return piperun(progpipe(tree, prog, {mode}), runms);
    }
};

bool shows(const pipeout& out, const std::string& line) {
    return out.out.find(line + "\n") != std::string::npos;
}

}  // namespace

TEST(modesreal, serverinfooverdovecotandpostfix) {
    QM_NEEDSERVER(popserver::available() && smtpserver::available(), "dovecot and Postfix");
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    const std::string pin = opensslpin(ca.good.cert);
    ASSERT_EQ(pin.size(), 95u) << pin;
    popserver pop;
    popopts po;
    po.cert = ca.good.cert;
    po.key = ca.good.key;
    ASSERT_TRUE(pop.start("joe", "pop pass", po)) << pop.error;
    pop.add("Subject: stays\n\nbody\n");
    smtpserver smtp;
    smtpopts so;
    so.cert = ca.good.cert;
    so.key = ca.good.key;
    ASSERT_TRUE(smtp.start(so)) << smtp.error;
    const std::string cafile = "TLS.CAFILE = " + ca.ca.cert + "\n";
    struct row {
        const char* what;
        const char* prog;
        int popport, smtpport;
        std::string opts;
        const char* way;
        const char* offered;  // a capability the server lists inside TLS
    };
    const row rows[] = {
        {"Dovecot, STLS", "mailget", pop.port, 0, "POP3.TLS = starttls\n" + cafile, "STLS", "UIDL"},
        {"Dovecot, TLS from the first byte", "mailget", pop.tlsport, 0, "POP3.TLS = on\n" + cafile,
         "TLS from the first byte", "UIDL"},
        {"Postfix, STARTTLS", "mailput", 0, smtp.subport, "SMTP.TLS = starttls\n" + cafile, "STARTTLS",
         "PIPELINING"},
        {"Postfix, TLS from the first byte", "mailput", 0, smtp.tlsport, "SMTP.TLS = on\n" + cafile,
         "TLS from the first byte", "PIPELINING"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        realrun r("127.0.0.1:" + std::to_string(c.popport), "127.0.0.1:" + std::to_string(c.smtpport),
                  c.opts);
        pipeout out = r.run(c.prog, "--serverinfo");
        EXPECT_EQ(out.code, 0) << out.err << out.out;
        for (const std::string& want :
             {std::string("tls: ") + c.way, "certificate fingerprint: " + pin,
              std::string("certificate verified: yes"), std::string("capability: ") + c.offered,
              std::string("address: 127.0.0.1")})
            EXPECT_TRUE(shows(out, want)) << want << " in\n" << out.out;
        EXPECT_NE(out.out.find("tls version: TLSv1."), std::string::npos) << out.out;
        EXPECT_EQ(r.tree.list("in"), std::vector<std::string>{});
    }
    EXPECT_EQ(pop.remaining(), 1);
    EXPECT_TRUE(pop.loginlines().empty()) << pop.log();
    EXPECT_EQ(smtp.count(), 0);
}

// A certificate signed by no authority the settings trust: every detail of it shown, its
// fingerprint the one openssl prints, why it did not pass, and 69.
TEST(modesreal, serverinfowithanothercertificateauthority) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    popserver pop;
    popopts po;
    po.cert = ca.self.cert;
    po.key = ca.self.key;
    ASSERT_TRUE(pop.start("joe", "pop pass", po)) << pop.error;
    realrun r("127.0.0.1:" + std::to_string(pop.tlsport), "",
              "POP3.TLS = on\nTLS.CAFILE = " + ca.ca.cert + "\n");
    pipeout out = r.run("mailget", "--serverinfo");
    EXPECT_EQ(out.code, 69) << out.err;
    for (const std::string& want :
         {"certificate fingerprint: " + opensslpin(ca.self.cert),
          std::string("certificate subject: O = Quelmar tests, CN = localhost"),
          "certificate checked against: TLS.CAFILE " + ca.ca.cert,
          std::string("certificate verified: no: certificate verify failed: self-signed certificate")})
        EXPECT_TRUE(shows(out, want)) << want << " in\n" << out.out;
    for (const char* item : {"certificate issuer: ", "certificate not before: ", "certificate not after: "})
        EXPECT_NE(out.out.find(item), std::string::npos) << out.out;
    EXPECT_NE(out.err.find("Server certificate not trusted"), std::string::npos) << out.err;
}

// --check on Dovecot: the count and STAT's size, the mailbox as it was; an empty one is 79.
TEST(modesreal, checkagainstdovecot) {
    QM_NEEDSERVER(popserver::available(), "dovecot");
    const std::vector<std::string> msgs = {"Subject: one\n\nfirst\n", "Subject: two\n\n.dotted\nsecond\n",
                                           "Subject: three\n\n" + std::string(5000, 'x') + "\n"};
    std::size_t size = 0;
    for (const std::string& m : msgs) size += crlf(m).size();
    struct row {
        const char* what;
        std::size_t count;
        int code;
    };
    for (const row& c : {row{"mail waiting", msgs.size(), 0}, row{"an empty mailbox", 0, 79}}) {
        SCOPED_TRACE(c.what);
        popserver pop;
        ASSERT_TRUE(pop.start("joe", "pop pass")) << pop.error;
        for (std::size_t i = 0; i < c.count; ++i) pop.add(msgs[i]);
        realrun r("127.0.0.1:" + std::to_string(pop.port), "", "POP3.CAPA = on\n");
        pipeout out = r.run("mailget", "--check");
        EXPECT_EQ(out.code, c.code) << out.err;
        EXPECT_EQ(out.out, "messages: " + std::to_string(c.count) +
                               "\nsize: " + std::to_string(c.count ? size : 0) + "\n");
        EXPECT_EQ(pop.remaining(), static_cast<int>(c.count));
        EXPECT_EQ(pop.loginlines().size(), 1u) << pop.log();
        EXPECT_EQ(r.tree.list("in"), std::vector<std::string>{});
    }
}
