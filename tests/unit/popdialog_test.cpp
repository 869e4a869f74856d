// SPDX-License-Identifier: MIT
// The POP3 rules of mailget: the account split, reply judging, STAT and the message body lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "popdialog.h"

TEST(popdialog, splitacct) {
    struct cs {
        const char* acct;
        bool ok;
        const char* user;
        const char* host;
    };
    const cs cases[] = {
        {"joe@mail.example", true, "joe", "mail.example"},
        {"joe@127.0.0.1:1100", true, "joe", "127.0.0.1:1100"},
        {"a@b@c", true, "a", "b@c"},  // only the first "@" cuts
        {"@host", true, "", "host"},
        {"joe@", true, "joe", ""},
        {"no-at-sign", false, "", ""},
        {"", false, "", ""},
    };
    for (const cs& c : cases) {
        acctsplit a;
        EXPECT_EQ(splitacct(c.acct, a), c.ok) << c.acct;
        EXPECT_STREQ(a.user, c.user) << c.acct;
        EXPECT_STREQ(a.host, c.host) << c.acct;
    }
    acctsplit a;
    std::string longest(49, 'u');
    longest[20] = '@';
    ASSERT_TRUE(splitacct(longest.c_str(), a));
    EXPECT_EQ(std::string(a.user) + "@" + a.host, longest);
}

TEST(popdialog, linebreaksandacceptance) {
    EXPECT_TRUE(hasbreak("pass\rQUIT"));
    EXPECT_TRUE(hasbreak("user\n"));
    EXPECT_FALSE(hasbreak("an ordinary p@ss word"));
    EXPECT_FALSE(hasbreak(""));

    EXPECT_TRUE(popaccepted("+OK"));
    EXPECT_TRUE(popaccepted("+"));
    EXPECT_FALSE(popaccepted("-ERR no"));
    EXPECT_FALSE(popaccepted(" +OK"));
    EXPECT_FALSE(popaccepted(""));
}

TEST(popdialog, statcount) {
    struct cs {
        const char* reply;
        statjudge judged;
        int count;
    };
    const cs cases[] = {
        {"+OK 0 0", statjudge::counted, 0},
        {"+OK 3 1200", statjudge::counted, 3},
        {"+OK     3 1200", statjudge::counted, 3},       // several spaces
        {"+OK", statjudge::nospace, 0},                  // no space: refused
        {"+OK\t3", statjudge::nospace, 0},               // a tab is no space here
        {"+OK messages follow", statjudge::counted, 0},  // no number: no mail
        {"+OK ", statjudge::counted, 0},
        {"+OK +7 10", statjudge::counted, 7},
        {"+OK 12abc", statjudge::counted, 12},
        {"+OK 70000 1", statjudge::counted, 70000 & 0xffff},  // the low 16 bits
        {"+OK 65536 1", statjudge::counted, 0},
        {"+OK -1 0", statjudge::counted, 65535},
    };
    for (const cs& c : cases) {
        std::uint16_t n = 99;
        EXPECT_EQ(statcount(c.reply, n), c.judged) << c.reply;
        if (c.judged == statjudge::counted) {
            EXPECT_EQ(n, c.count) << c.reply;
        }
    }
}

namespace {

struct piece {
    std::string text;
    bool ended;
};

// Feeds the pieces in order; the bytes that would be stored, and whether the end mark came.
std::string storebody(const std::vector<piece>& pieces, bool* finished = nullptr, int* used = nullptr) {
    bodystate st;
    std::string out;
    int n = 0;
    for (const piece& p : pieces) {
        ++n;
        bodyline b = bodypiece(st, p.text, p.ended);
        if (b.last) {
            if (finished) *finished = true;
            if (used) *used = n;
            return out;
        }
        out.append(b.text);
        if (b.ended) out += "\r\n";
    }
    if (finished) *finished = false;
    if (used) *used = n;
    return out;
}

}  // namespace

TEST(popdialog, bodylines) {
    bool fin = false;
    int used = 0;
    EXPECT_EQ(storebody({{"Subject: x", true},
                         {"", true},
                         {"..", true},
                         {".word", true},
                         {" .", true},
                         {"...", true},
                         {".", true},
                         {"after", true}},
                        &fin, &used),
              "Subject: x\r\n\r\n.\r\nword\r\n .\r\n..\r\n");
    EXPECT_TRUE(fin);
    EXPECT_EQ(used, 7);  // nothing after the end mark is taken

    // A long line comes in pieces: stored whole, and a piece that merely continues a line is
    // neither unstuffed nor taken for the end mark.
    std::string a(511, 'a');
    EXPECT_EQ(storebody({{a, false}, {".", true}, {"..b", false}, {".c", true}, {".", true}}, &fin),
              a + ".\r\n.b.c\r\n");
    EXPECT_TRUE(fin);

    // A line of exactly 511 characters whose CR had not yet arrived: an empty piece ends it.
    EXPECT_EQ(storebody({{a, false}, {"", true}, {".", true}}, &fin), a + "\r\n");
    EXPECT_TRUE(fin);

    EXPECT_EQ(storebody({{". ", true}, {"x", true}}, &fin), " \r\nx\r\n");
    EXPECT_FALSE(fin);
}

TEST(popdialog, capabilitylines) {
    struct cs {
        std::vector<const char*> lines;
        bool pipelining, uidl;
    };
    const cs cases[] = {
        {{"PIPELINING", "UIDL"}, true, true},
        {{"pipelining", "Uidl"}, true, true},                   // any case
        {{"SASL PLAIN PIPELINING", "TOP UIDL"}, false, false},  // only the first word names one
        {{"PIPELINING-X", "UIDLS", "IMPLEMENTATION UIDL"}, false, false},
        {{"UIDL extra words", ""}, false, true},
    };
    for (const cs& c : cases) {
        popcaps caps;
        for (const char* l : c.lines) capaline(caps, l);
        EXPECT_EQ(caps.pipelining, c.pipelining) << c.lines[0];
        EXPECT_EQ(caps.uidl, c.uidl) << c.lines[0];
    }
}

// The size a RETR reply states, and a line of a LIST listing: digits right where they belong,
// ended by a space or the line's end, and no more than fit 64 bits.
TEST(popdialog, sizes) {
    struct stated {
        const char* reply;
        bool states;
        std::uint64_t size;
    };
    const stated replies[] = {
        {"+OK 1234 octets", true, 1234},
        {"+OK 0", true, 0},
        {"+OK 9999999999999999999", true, 9999999999999999999u},  // 19 digits
        {"+OK 10000000000000000000", false, 0},                   // 20 do not fit
        {"+OK", false, 0},
        {"+OK message follows", false, 0},
        {"+OK  1234", false, 0},  // not right after "+OK "
        {"+OK 1234octets", false, 0},
        {"+OK 12\t", false, 0},
        {"+ok 1234", false, 0},
        {"+OK -5", false, 0},
    };
    for (const stated& c : replies) {
        std::uint64_t n = 7;
        EXPECT_EQ(statedsize(c.reply, n), c.states) << c.reply;
        EXPECT_EQ(n, c.size) << c.reply;
    }
    struct listed {
        const char* line;
        bool good;
        std::uint64_t msg, size;
    };
    const listed lines[] = {
        {"1 120", true, 1, 120},
        {"65535 0", true, 65535, 0},
        {"3 4711 more text", true, 3, 4711},
        {"0 120", false, 0, 0},  // no message 0
        {"1  120", false, 0, 0},
        {"1", false, 0, 0},
        {"1 ", false, 0, 0},
        {" 1 120", false, 0, 0},
        {"1 12x", false, 0, 0},
        {"x 12", false, 0, 0},
        {"1 10000000000000000000", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const listed& c : lines) {
        listitem e = listentry(c.line);
        EXPECT_EQ(e.good, c.good) << c.line;
        EXPECT_EQ(e.msg, c.msg) << c.line;
        EXPECT_EQ(e.size, c.size) << c.line;
    }
}

// The SASL line: its mechanisms in any case, and the line itself for the window, cut to fit.
TEST(popdialog, sasllines) {
    struct cs {
        std::vector<std::string> lines;
        bool listed, plain, xoauth2;
        std::string text;
    };
    const std::string longline = "SASL PLAIN " + std::string(200, 'X');
    const cs cases[] = {
        {{"SASL LOGIN CRAM-MD5", "USER"}, true, false, false, "SASL LOGIN CRAM-MD5"},
        {{"sasl xoauth2\tPlain"}, true, true, true, "sasl xoauth2\tPlain"},
        {{"SASL"}, true, false, false, "SASL"},
        {{"SASLX PLAIN", "AUTH PLAIN", "USER SASL PLAIN"}, false, false, false, ""},
        {{longline}, true, true, false, longline.substr(0, capashowmax - 1)},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.lines[0].substr(0, 40));
        popcaps caps;
        for (const std::string& l : c.lines) capaline(caps, l);
        EXPECT_EQ(caps.sasl.auth, c.listed);
        EXPECT_EQ(caps.sasl.plain, c.plain);
        EXPECT_EQ(caps.sasl.xoauth2, c.xoauth2);
        EXPECT_EQ(std::string(caps.sasltext), c.text);
    }
}
