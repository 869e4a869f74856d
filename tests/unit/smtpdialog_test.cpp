// The rules of the SMTP dialogue that TLS adds: which EHLO lines offer an extension, and which
// reply to STARTTLS lets the handshake begin.
#include <gtest/gtest.h>

#include "smtpdialog.h"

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
