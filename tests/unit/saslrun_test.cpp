// SPDX-License-Identifier: MIT
// The SASL exchange over a session to a scripted server on loopback, in POP3's words and in
// SMTP's: the exact bytes sent for each mechanism, where the response waits for a challenge,
// what a second challenge gets, and how each kind of reply ends the exchange.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "netsession.h"
#include "sasl.h"
#include "saslrun.h"
#include "scriptsrv.h"
#include "tmptree.h"

namespace {

// The string is built from the len that b64encode reports, so no spare bytes of the buffer get in.
// A failed encoding marks the test failed but does not stop it, since ASSERT_TRUE cannot be used
// in a function that returns a value.
std::string b64(std::string_view raw) {
    std::vector<char> out(b64len(raw.size()) + 1);
    std::size_t len = 0;
    EXPECT_TRUE(b64encode(raw, out, len));
    return {out.data(), len};
}

// A reply that goes on while its fourth character is "-", as SMTP's do.
bool smtpgoes(std::string_view line) { return line.size() > 3 && line[3] == '-'; }

// Replies here are one line each, hence the null. The 255 bounds the response: a longer one stays
// off the AUTH line and waits for the challenge.
constexpr saslwords popwords = {"+", "+", "+OK", 2, nullptr, 255};
// With 0 there is no such bound: the same long response that POP3 holds back goes out on the AUTH
// line. smtpgoes passes over "235-so", so that "235 ok" ends the exchange.
constexpr saslwords smtpwords = {"334", "235", "235", 2, smtpgoes, 0};

struct cs {
    const char* what;
    const saslwords* w;
    saslmech m;
    // A std::string, not a char pointer, so that a case can put a NUL inside the name.
    std::string user;
    std::string secret;
    // Empty means that the server closes without having said a word.
    std::vector<std::string> replies;  // one after each line received; then the server waits for the close
    saslend end;
    std::string wire;  // every byte the server received
    // Not compared when the end is toolong or lost.
    std::string last;  // the line the exchange ends with
};

TEST(saslrun, exchanges) {
    // The raw response is 1 + 1 + 1 + 200 = 203 bytes, which base64 turns into 68 groups of 4, or
    // 272 characters.
    const std::string longsecret(200, 's');  // its PLAIN response does not fit POP3's 255 octets
    // The length 3 is needed: without it the literal would end at its leading NUL and give an
    // empty string.
    const std::string longresp = b64(std::string("\0u\0", 3) + longsecret);
    const std::string toolong(replymax + 4096, 'x');
    const cs cases[] = {
        {"pop3 plain on the AUTH line",
         &popwords,
         saslmech::plain,
         "u",
         "p",
         {"+OK in\r\n"},
         saslend::accepted,
         "AUTH PLAIN AHUAcA==\r\n",
         "+OK in"},
        {"pop3 plain refused",
         &popwords,
         saslmech::plain,
         "u",
         "p",
         {"-ERR no\r\n"},
         saslend::refused,
         "AUTH PLAIN AHUAcA==\r\n",
         "-ERR no"},
        {"pop3 response after the challenge",
         &popwords,
         saslmech::plain,
         "u",
         longsecret,
         {"+ \r\n", "+OK in\r\n"},
         saslend::accepted,
         "AUTH PLAIN\r\n" + longresp + "\r\n",
         "+OK in"},
        {"pop3 \"+OK\" is no challenge: the secret stays",
         &popwords,
         saslmech::plain,
         "u",
         longsecret,
         {"+OK go on\r\n"},
         saslend::refused,
         "AUTH PLAIN\r\n",
         "+OK go on"},
        {"pop3 refused token: the error's challenge answered once",
         &popwords,
         saslmech::xoauth2,
         "u",
         "t",
         {"+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", "-ERR token\r\n"},
         saslend::refused,
         "AUTH XOAUTH2 dXNlcj11AWF1dGg9QmVhcmVyIHQBAQ==\r\n\r\n",
         "-ERR token"},
        {"pop3 a second challenge is refused",
         &popwords,
         saslmech::plain,
         "u",
         "p",
         {"+\r\n", "+ \r\n"},
         saslend::refused,
         "AUTH PLAIN AHUAcA==\r\n\r\n",
         "+ "},
        {"smtp login",
         &smtpwords,
         saslmech::login,
         "u",
         "p",
         {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 2.7.0 ok\r\n"},
         saslend::accepted,
         "AUTH LOGIN\r\ndQ==\r\ncA==\r\n",
         "235 2.7.0 ok"},
        {"smtp login refused at once: no name goes",
         &smtpwords,
         saslmech::login,
         "u",
         "p",
         {"504 no LOGIN\r\n"},
         saslend::refused,
         "AUTH LOGIN\r\n",
         "504 no LOGIN"},
        {"smtp plain with a reply of two lines",
         &smtpwords,
         saslmech::plain,
         "u",
         longsecret,
         {"235-so\r\n235 ok\r\n"},
         saslend::accepted,
         "AUTH PLAIN " + longresp + "\r\n",
         "235 ok"},
        {"smtp: POP3's challenge is none",
         &smtpwords,
         saslmech::plain,
         "u",
         "p",
         {"+ \r\n"},
         saslend::refused,
         "AUTH PLAIN AHUAcA==\r\n",
         "+ "},
        {"a response that cannot be made: nothing goes",
         &popwords,
         saslmech::plain,
         std::string("u\0v", 3),
         "p",
         {},
         saslend::refused,
         "",
         ""},
        {"no mechanism: nothing goes", &smtpwords, saslmech::none, "u", "p", {}, saslend::refused, "", ""},
        {"a reply too long",
         &smtpwords,
         saslmech::plain,
         "u",
         "p",
         {toolong + "\r\n"},
         saslend::toolong,
         "AUTH PLAIN AHUAcA==\r\n",
         ""},
        {"a close instead of the challenge",
         &popwords,
         saslmech::plain,
         "u",
         longsecret,
         {},
         saslend::lost,
         "AUTH PLAIN\r\n",
         ""},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        tmptree t;
        t.write("WATTCP.CFG", "SOCKDELAY=2\n");
        // Set before netstart, so that the session starts with this case's own configuration.
        setenv("WATTCP.CFG", t.path().c_str(), 1);
        scriptsrv srv([&c](srvconn& conn) {
            for (const std::string& r : c.replies) {
                // If an expected line never comes, the script stops here and the comparison of the
                // bytes received shows what is missing.
                if (!conn.line(3000)) return;
                conn.send(r);
            }
            // After the last reply the server goes on reading until the client closes, so anything
            // sent too much, such as a login name after the 504, lands in received() and fails the
            // case.
            if (c.replies.empty()) (void)conn.line(500);  // a close after the first line, if any
            else (void)conn.waiteof(3000);
            conn.close();
        });
        auto s = std::make_unique<netsess>();
        ASSERT_EQ(netstart(*s), netstartres::ok);
        // The server sends no greeting; it speaks only after a line has come, so the exchange can
        // start as soon as the connection is open.
        ASSERT_EQ(netopen(*s, srv.hostport().c_str(), 110), netopenres::started);
        ASSERT_EQ(waitopen(*s, 5), netres::ok);
        // The filler shows whether saslrun sets the line: the cases where nothing is sent still
        // expect it to come back empty.
        char line[linebufsize] = "unchanged";
        EXPECT_EQ(saslrun(*s, *c.w, c.m, c.user, c.secret, line), c.end);
        if (c.end != saslend::toolong && c.end != saslend::lost) {
            EXPECT_STREQ(line, c.last.c_str());
        }
        // Closing comes before the wait for the script, which would otherwise sit in waiteof until
        // its time ran out. The bytes are compared only once the script is done.
        netstop(*s);
        EXPECT_TRUE(srv.done(5000));
        EXPECT_EQ(srv.received(), c.wire);
        unsetenv("WATTCP.CFG");
    }
}

}  // namespace
