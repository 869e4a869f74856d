// SPDX-License-Identifier: MIT
// The rules of the SMTP dialogue that TLS adds: which EHLO lines offer an extension, and which
// reply to STARTTLS lets the handshake begin; when EHLO is sent and which extensions are used.
#include <gtest/gtest.h>

#include "smtpdialog.h"
#include "tmptree.h"

TEST(smtpdialog, ehlooffers) {
    struct cs {
        const char* line;
        bool offers;
    };
    const cs cases[] = {
        {"250-STARTTLS", true},
        {"250 STARTTLS", true},
        {"250-starttls", true},
        {"250-STARTTLS extra words", true},
        {"250-STARTTLSX", false},
        {"250-XSTARTTLS", false},
        {"250-PIPELINING", false},
        {"250STARTTLS", false},
        {"250", false},
        {"", false},
    };
    for (const cs& c : cases) EXPECT_EQ(ehlooffers(c.line, "STARTTLS"), c.offers) << c.line;
}

TEST(smtpdialog, starttlsneeds220) {
    EXPECT_TRUE(replyok(smtpstep::starttls, "220 Ready to start TLS"));
    EXPECT_TRUE(replyok(smtpstep::starttls, "220"));
    EXPECT_FALSE(replyok(smtpstep::starttls, "250 Ok"));
    EXPECT_FALSE(replyok(smtpstep::starttls, "454 TLS not available"));
    EXPECT_FALSE(replyok(smtpstep::starttls, "22"));
    EXPECT_TRUE(replyok(smtpstep::ehlo, "250 test.local"));
    EXPECT_FALSE(replyok(smtpstep::ehlo, "502 no"));
    char sent[cmdtextsize];
    senttext(smtpstep::ehlo, "client.test", sent);
    EXPECT_STREQ(sent, "EHLO client.test");
}

// EHLO whenever TLS is in use, whatever SMTP.EHLO says (STARTTLS and AUTH cannot do without it);
// in the clear only when SMTP.EHLO = on is given. CHUNKING only beside PIPELINING, and neither
// with SMTP.PIPELINING = off.
TEST(smtpdialog, extendeddialogue) {
    struct cs {
        const char* opts;
        tlsmode tls;
        bool ehlo;
    };
    const cs cases[] = {
        {"", tlsmode::off, false},
        {"SMTP.EHLO = on\n", tlsmode::off, true},
        {"SMTP.EHLO = off\n", tlsmode::off, false},
        {"", tlsmode::starttls, true},
        {"SMTP.EHLO = off\n", tlsmode::starttls, true},
        {"SMTP.EHLO = off\n", tlsmode::on, true},
    };
    tmptree t;
    for (const cs& c : cases) {
        t.write("MAILOPT.CFG", c.opts, 0600);
        mailopt o;
        optproblem p;
        ASSERT_EQ(optfile(t.at("MAILOPT.CFG").c_str(), o, p), optread::read) << c.opts;
        EXPECT_EQ(ehlowanted(o, c.tls), c.ehlo) << c.opts << static_cast<int>(c.tls);
    }
    mailopt on;
    EXPECT_TRUE(smtpuse(on, true, true).chunking);
    EXPECT_FALSE(smtpuse(on, false, true).pipelining);
    EXPECT_FALSE(smtpuse(on, false, true).chunking);
    mailopt off;
    off.smtppipelining = false;
    EXPECT_FALSE(smtpuse(off, true, true).pipelining);
    EXPECT_FALSE(smtpuse(off, true, true).chunking);
}
