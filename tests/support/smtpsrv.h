// SPDX-License-Identifier: MIT
// The scripted SMTP server of the tests, configured by data: a reply per command word, with
// overrides for the nth time a word comes, and the misbehaviours the tests ask of it (late or
// missing replies, closes in place of a reply, floods, replies held and sent in one write as a
// pipelining server does, TLS from the first byte or after STARTTLS). It runs over a connection
// in the clear (scriptsrv) or one that can turn to TLS (tlsscript) alike.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "scriptside.h"

// A message the server accepted (its "." or its BDAT LAST answered with a 2xx reply): its text as
// received (unstuffed, CR LF lines; a transaction's chunks together) and the offset in the
// connection's bytes just past its end.
struct smtptaken {
    std::string text;
    std::size_t end = 0;
};

struct smtpscript {
    std::string greeting = "220 test.local ESMTP";
    std::string ehlo = "250-test.local\r\n250-PIPELINING\r\n250 8BITMIME";  // the reply to EHLO
    std::string ehlotls;  // the reply to EHLO inside TLS ("" : ehlo)
    // {word, nth from 1} -> reply, over the standard one of each word (HELO, EHLO, MAIL, RCPT, DATA,
    // "." for the end of a message's text, BDAT for each chunk, RSET, QUIT); the reply "close"
    // closes the connection in its place.
    std::map<std::pair<std::string, int>, std::string> replies;
    std::string unknown = "502 unknown";             // the reply to a word without one
    bool closeafterdot = false;                      // after the first ".", close without a reply
    int dotlatems = 0;                               // the reply to each "." comes this late
    std::function<void(const std::string&)> before;  // runs before each reply ("" : the greeting)
    std::function<void(const smtptaken&)> accepted;  // runs for each message accepted
    int replylatems = 0;                             // every reply but the greeting comes this late
    int* ahead = nullptr;    // counts the replies before which the client's next bytes had come
    std::string flood;       // this word is answered with floodchunk again and again, until
    std::string floodchunk;  // QUIT comes ("QUIT": after QUIT, until the client has gone)
    // The replies are held while the client's commands keep coming and go in one write once it
    // pauses (batchms), as Postfix answers a pipelined group.
    bool batch = false;
    tlsplan tls;         // STARTTLS offered, or TLS from the first byte
    saslplan sasl;       // the AUTH it judges
    int linems = 15000;  // a client silent this long has gone; also the longest flood
};

// A server that greets with text (a refusal: it then waits for the client to go).
smtpscript smtpgreeting(std::string text);

// The script for scriptsrv or tlsscript.
std::function<void(scriptside&)> smtpserve(smtpscript s);
