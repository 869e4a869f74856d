// SPDX-License-Identifier: MIT
#include "popdialog.h"

#include <cstring>
#include <iterator>

#include "textkit.h"

namespace {

// The rows stand in the order of popstep, because steptexts uses the enumerator's value as the
// index. The assert below counts rows only, so two swapped rows would pass it. PASS has a text of
// its own so that the error window does not show the password.
constexpr popsteptexts steptable[] = {
    /* greeting */ {"Tried to Open Connection", "+OK POP3 Server Ready", 0},
    /* user     */ {nullptr, "+OK User ID Accepted", 0},
    /* pass     */ {"PASS <your password>", "+OK Login accepted", longwait},
    /* stat     */ {nullptr, "+OK <num msgs> <size>", 0},
    /* retr     */ {nullptr, "+OK <msg size>", longwait},
    /* dele     */ {nullptr, "+OK Message Deleted", 0},
    /* stls     */ {nullptr, "+OK Begin TLS negotiation", 0},
    /* capa     */ {nullptr, "+OK Capability list follows", 0},
    /* uidl     */ {nullptr, "+OK Unique-ID listing follows", 0},
    /* list     */ {nullptr, "+OK Scan listing follows", 0},
    /* top      */ {nullptr, "+OK Top of message follows", 0},
};
static_assert(std::size(steptable) == static_cast<std::size_t>(popstep::top) + 1, "a row for every step");

bool isspc(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr std::size_t digitsmax = 19;  // every number of 19 digits fits 64 bits

// The decimal number at the front of text into value, and how many digits it had (0: none, or
// more than digitsmax).
std::size_t number(std::string_view text, std::uint64_t& value) {
    value = 0;
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        // A twentieth digit ends the reading with 0 before it is multiplied in, so value cannot
        // wrap. value then still holds the first 19 digits, so a caller has to go by the count.
        if (n == digitsmax) return 0;
        value = value * 10u + static_cast<std::uint64_t>(text[n] - '0');
        ++n;
    }
    return n;
}

}  // namespace

bool splitacct(const char* account, acctsplit& acct) {
    acct.user[0] = acct.host[0] = '\0';
    const char* at = std::strchr(account, '@');
    if (!at) return false;
    std::size_t ulen = static_cast<std::size_t>(at - account);
    if (ulen >= acctmax) ulen = acctmax - 1;
    std::memcpy(acct.user, account, ulen);
    acct.user[ulen] = '\0';
    // strncpy writes no NUL when the host has 49 characters or more, hence the line after it.
    std::strncpy(acct.host, at + 1, acctmax - 1);
    acct.host[acctmax - 1] = '\0';
    return true;
}

const popsteptexts& steptexts(popstep step) { return steptable[static_cast<int>(step)]; }

bool popaccepted(std::string_view reply) { return !reply.empty() && reply[0] == '+'; }

bool listgoes(std::string_view line) { return line != "."; }

statjudge statcount(std::string_view reply, int& count) {
    count = 0;
    std::size_t sp = reply.find(' ');
    if (sp == std::string_view::npos) return statjudge::nospace;
    // For "+OK  12 3400" sp is 3 and i becomes 5, the "1"; the loop below then passes over tabs
    // and the like too.
    std::size_t i = reply.find_first_not_of(' ', sp);
    if (i == std::string_view::npos) return statjudge::badcount;
    while (i < reply.size() && isspc(reply[i])) ++i;
    std::size_t from = i;
    int value = 0;
    for (; i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i) {
        value = value * 10 + (reply[i] - '0');
        // Tested after each digit, so value is at most 9999999 before the next one and 99999999
        // after it, which an int holds.
        if (value > statcountmax) return statjudge::badcount;
    }
    if (i == from) return statjudge::badcount;
    count = value;
    return statjudge::counted;
}

bool statedsize(std::string_view reply, std::uint64_t& size) {
    size = 0;
    constexpr std::string_view ok = "+OK ";
    if (reply.substr(0, ok.size()) != ok) return false;
    std::string_view rest = reply.substr(ok.size());
    std::size_t n = number(rest, size);
    // "+OK 12ab" is refused at the "a", and size is cleared again because number has already put
    // 12 there.
    if (n == 0 || (n < rest.size() && rest[n] != ' ')) {
        size = 0;
        return false;
    }
    return true;
}

listitem listentry(std::string_view line) {
    listitem out{false, 0, 0};
    std::size_t n = number(line, out.msg);
    if (n == 0 || out.msg == 0 || n >= line.size() || line[n] != ' ') return {false, 0, 0};
    // Exactly one space is taken off: "3 1200" leaves "1200", while "3  1200" leaves a space in
    // front, and number then finds no digit.
    line.remove_prefix(n + 1);
    std::size_t m = number(line, out.size);
    if (m == 0 || (m < line.size() && line[m] != ' ')) return {false, 0, 0};
    out.good = true;
    return out;
}

bodyline bodypiece(bodystate& st, std::string_view piece, bool ended) {
    bodyline out{false, piece, ended};
    // The end mark is tested before the stuffing, and only for a whole line. A line ".." fails
    // this test and is stored as ".".
    if (st.linestart && ended && piece == ".") {
        out.last = true;
        out.text = {};
    } else if (st.linestart && !piece.empty() && piece[0] == '.') {
        out.text.remove_prefix(1);
    }
    // After a piece that did not end its line, the next one continues it, and a period at its
    // front is text.
    st.linestart = ended;
    return out;
}

void capaline(popcaps& caps, std::string_view line) {
    std::size_t end = line.find(' ');
    std::string_view word = line.substr(0, end);
    if (nocaseeq(word, "PIPELINING")) {
        caps.pipelining = true;
    } else if (nocaseeq(word, "UIDL")) {
        caps.uidl = true;
    } else if (nocaseeq(word, "SASL")) {
        caps.sasl.auth = true;
        // The names are passed with the space before them. A bare "SASL" gives an empty view,
        // since substr at npos would throw.
        saslnames(end == std::string_view::npos ? std::string_view{} : line.substr(end), caps.sasl);
        std::size_t n = line.size() < capashowmax ? line.size() : capashowmax - 1;
        std::memcpy(caps.sasltext, line.data(), n);
        caps.sasltext[n] = '\0';
    }
}
