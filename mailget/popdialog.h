// SPDX-License-Identifier: MIT
// What mailget says to a POP3 server and how it judges the answers: the account split, the
// commands with their waits and refusal texts, the STAT rule and the message body lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sasl.h"

constexpr int popport = 110;         // the POP3 port, unless the host names its own
constexpr int longwait = 300;        // seconds for the replies that may take a server long
constexpr std::size_t acctmax = 50;  // popacct with its terminator; user and host are shorter

// popacct cut at its first "@": the user before it, the host (later "@" included) behind it.
struct acctsplit {
    char user[acctmax];
    char host[acctmax];
};

// False when the account holds no "@"; acct is then left empty.
[[nodiscard]] bool splitacct(const char* account, acctsplit& acct);

// The steps of the dialogue that send a command and judge its reply.
enum class popstep { greeting, user, pass, stat, retr, dele, stls, capa, uidl, list, top };

// How a step is shown in the protocol error window when its reply is refused, and how long
// its reply is waited for (0: the stack's standard wait).
struct popsteptexts {
    const char* sent;      // shown in place of the command; null: the command as sent
    const char* expected;  // a sample of the reply expected
    int wait;              // seconds, or 0 for sockdelay
};

const popsteptexts& steptexts(popstep step);

// A reply is accepted when its first character is "+".
[[nodiscard]] bool popaccepted(std::string_view reply);

// True for every line of a listing (CAPA, LIST, UIDL) up to its lone ".".
[[nodiscard]] bool listgoes(std::string_view line);

// The largest mailbox a run takes: seven digits. Every message number up to it fits in an int,
// and "RETR 9999999" in a command of the fetch.
constexpr int statcountmax = 9999999;

// The message count of a STAT reply that was accepted.
enum class statjudge {
    counted,   // count holds the number behind the first space (and the spaces after it)
    nospace,   // the reply has no space: refused like a failed STAT
    badcount,  // a sign, no digits, or a number above statcountmax: refused the same way, since
               // any count read from it could be smaller than the mailbox and strand the rest
};
[[nodiscard]] statjudge statcount(std::string_view reply, int& count);

// The size a reply to RETR states: the number right after "+OK ", when a space or the line's end
// follows it ("+OK 1234 octets"). False when it states none (or one of more than 19 digits).
[[nodiscard]] bool statedsize(std::string_view reply, std::uint64_t& size);

// One line of a LIST listing (after its "+OK", dot-unstuffed): "msg size", a space and anything
// after the size allowed.
struct listitem {
    bool good;           // a message number above 0 and a size, each of at most 19 digits
    std::uint64_t msg;   // the message number
    std::uint64_t size;  // its size in octets
};
[[nodiscard]] listitem listentry(std::string_view line);

// One piece of a message as recvline delivered it, judged in its place in the message.
struct bodyline {
    bool last;              // the lone "." that ends the message: nothing is stored
    std::string_view text;  // what is stored (the leading "." of a stuffed line removed)
    bool ended;             // the piece ends its line: the stored line end follows it
};

// Tracks whether the next piece starts a line (only there do the end mark and stuffing count).
struct bodystate {
    bool linestart = true;
};

[[nodiscard]] bodyline bodypiece(bodystate& st, std::string_view piece, bool ended);

constexpr std::size_t capashowmax = 128;  // of the SASL line, what the window is given

// What a CAPA listing offers that the run can use (RFC 2449).
struct popcaps {
    bool pipelining = false;          // commands may be sent before the replies to earlier ones
    bool uidl = false;                // UIDL gives each message a unique id
    saslmechs sasl{};                 // the mechanisms of its SASL line (RFC 5034); sasl.auth: there is one
    char sasltext[capashowmax] = "";  // that line as listed, cut to fit
};

// Notes one line of a CAPA listing (after its "+OK", dot-unstuffed): its first word, in any case,
// names the capability.
void capaline(popcaps& caps, std::string_view line);
