// SPDX-License-Identifier: MIT
// The scripted POP3 server of the tests, configured by data: a mailbox that answers every command
// it knows, and the misbehaviours the tests ask of it (late, cut, refused or stray replies,
// floods, line ends split, TLS from the first byte or after STLS). It runs over a connection in
// the clear (scriptsrv) or one that can turn to TLS (tlsscript) alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "scriptside.h"

// A reply for a command the mailbox has no answer of its own for (AUTH, TOP ...): on is the whole
// command or its first word.
struct poprow {
    std::string on;
    std::string reply;  // without its line end; a listing is given whole, line ends included
    bool listing = false;
};

// msgs are message bodies as they go over the wire (CR LF lines, dot-stuffed), without the final ".".
struct popscript {
    std::string greeting = "+OK ready";
    std::string passreply = "+OK logged in";
    std::string statreply;  // "" : "+OK <count> 1000"
    std::vector<std::string> msgs;
    int cutmsg = 0;                   // RETR of this message sends half of it, then:
    bool cutsilent = false;           // false: closes; true: stays silent
    bool quitsilent = false;          // QUIT is neither answered nor followed by a close
    std::function<void(int)> atdele;  // runs when DELE arrives, before it is answered
    // Run before each reply with the command ("greeting" for the greeting), and between RETR's
    // "+OK" and the message (a test holds the dialogue there to look at the screen).
    std::function<void(const std::string&)> before, beforebody;
    std::string refuse;     // this command word gets refusal as its reply
    std::string refusecmd;  // this whole command ("RETR 3") gets it
    std::string refusal = "-ERR no";
    std::string late;   // this reply comes after latems: "greeting", a
    int latems = 0;     // command word, or "body" (the lines after +OK)
    std::string flood;  // this command word is answered "+OK " and then
                        // bytes without end, until QUIT comes
    std::string capa;   // the whole reply to CAPA, line ends included ("": refused as unknown)
    std::string uidl;   // the whole reply to UIDL, the same way
    std::string list;   // the whole reply to LIST, the same way
    std::string quitreply = "+OK bye";
    std::vector<std::string> retrreplies;  // the reply to RETR i at i - 1; none given: "+OK"
    std::string straycmd;                  // the reply to this whole command ("DELE 1", or
    std::string stray;                     // "greeting") is followed by stray in the same write
    std::string eol = "\r\n";              // the line end of one-line replies
    int lfpause = 0;                       // with eol "\r": ms before the LF that follows it
    std::vector<poprow> rows;              // replies to other commands; the rest: "-ERR unknown"
    tlsplan tls;                           // STLS offered, or TLS from the first byte
    saslplan sasl;                         // the AUTH it judges
    int linems = 8000;                     // a client silent this long has gone
    // The replies to the commands that came together go in one write, once no whole command
    // waits unread: a pipelining client's window costs one read and one write.
    bool batch = false;
};

// A mailbox with nothing in it that takes any login.
popscript emptymailbox();
// A server that greets with text (a refusal: it then waits for the client to go).
popscript popgreeting(std::string text);

// The script for scriptsrv or tlsscript.
std::function<void(scriptside&)> popserve(popscript s);
