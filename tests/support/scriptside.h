// SPDX-License-Identifier: MIT
// The server's side of one scripted connection as a script drives it, whether the connection is
// in the clear (scriptsrv) or can turn to TLS (tlsscript), so that one POP3 script and one SMTP
// script serve both. Every call is bounded in time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "testca.h"

class scriptside {
public:
    // Sends bytes as they stand (the script adds its own CR LF), inside TLS once it is on.
    virtual void send(std::string_view bytes) = 0;
    // The next line the client sent, without CR LF; nullopt on close, failure or after ms.
    virtual std::optional<std::string> line(int ms) = 0;
    // True when the client's next line has come whole already: line() returns it at once.
    virtual bool hasline() const = 0;
    // True when the client has sent more than the script has read: a whole line, or bytes that
    // wait on the connection.
    virtual bool hasbytes() const = 0;
    // The client's bytes the script has read so far as lines: the offset in the connection's
    // bytes (in the clear and inside TLS alike) where its next line begins.
    virtual std::size_t taken() const = 0;
    // Reads until the client closes or ms passes; true when it closed.
    virtual bool waiteof(int ms) = 0;
    // Waits ms milliseconds reading nothing; ends early when the client goes.
    virtual void silence(int ms) = 0;
    // Sends chunk again and again while reading what comes, until limit bytes have gone, ms have
    // passed, the client has gone, or what it sent holds until (when given). The bytes sent.
    virtual std::size_t flood(std::string_view chunk, std::size_t limit, int ms, std::string_view until) = 0;
    virtual void close() = 0;  // orderly close (FIN)
    // The server's handshake with cert; false when the client did not complete it or the
    // connection cannot speak TLS.
    virtual bool starttls(const certfiles& cert) = 0;
    // Reads at most n bytes of whatever comes (the start of a ClientHello), at most ms.
    virtual void readsome(std::size_t n, int ms) = 0;
    virtual bool secure() const = 0;

protected:
    ~scriptside() = default;
};

// How a scripted server meets the client's TLS, from the first byte or after STLS / STARTTLS.
enum class hs {
    tls,    // the handshake with the plan's certificate
    plain,  // no TLS at all: the greeting in the clear where TLS was asked for
    drop,   // reads the start of the ClientHello and closes
    mute,   // reads the start of the ClientHello and answers nothing until the client goes
};

struct tlsplan {
    bool implicit = false;  // TLS from the first byte
    hs how = hs::tls;
    certfiles testca::*cert = &testca::good;
    std::string upgrade;   // the reply to STLS or STARTTLS ("" : the protocol's own "yes"; they are
    bool offered = false;  // answered as unknown commands unless offered)
    std::string inject;    // bytes sent in the clear right behind that reply
};

// The handshake as the plan has it (greeting: what hs::plain sends in its place); false when the
// script is to end.
bool meettls(scriptside& c, const tlsplan& p, std::string_view greeting, int ms);

// A login by SASL that the server judges: "AUTH <mech>" with the response inline or after an
// empty challenge. A response other than the one it takes (or any, with refuse) gets the error
// challenge, and the client's empty line after it the refusal.
struct saslplan {
    std::string mech;     // "" : AUTH is no command of this server's own
    std::string resp;     // the response it takes, as base64
    bool refuse = false;  // refuses even that
    std::string error;    // the error challenge, as base64
    std::string abort;    // what the client answers it with: "" (XOAUTH2), "AQ==" (OAUTHBEARER)
    int thinkms = 0;      // how long it thinks over a response
};

// The server's replies in that exchange, in each protocol's words.
struct saslreplies {
    std::string challenge;  // "+ " or "334 "
    std::string ok;         // the reply to the response taken
    std::string refused;    // the reply to the plan's abort after the error challenge
    std::string broken;     // the reply to anything else there
};

// True when cmd is the plan's AUTH command.
bool saslcmd(const saslplan& p, const std::string& cmd);
// The exchange after cmd, the AUTH command; false when the client went.
bool saslexchange(scriptside& c, const saslplan& p, const saslreplies& w, const std::string& cmd, int ms);
