// SPDX-License-Identifier: MIT
// What --serverinfo shows of a server: the connection, the greeting, TLS and the certificate,
// the capabilities and the login mechanisms, on standard output, one item a line, "item: value".
// The dialogues (mailget's popprobe, mailput's smtpprobe) fill a report; the connection's and
// TLS's parts come from the session here. Every text of the server's is escaped (safetext.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netsession.h"

constexpr std::size_t probelinesmax = 100;  // lines of a greeting or a listing kept: more is no
                                            // server's that a person reads

// What one --serverinfo run found.
struct probereport {
    std::string host;     // as POP.CFG names it, without its port
    std::string address;  // the address connected to, numeric
    std::uint16_t port = 0;
    std::vector<std::string> greeting;          // its lines, as received
    const char* tlsway = "none";                // how TLS began: "TLS from the first byte", "STLS",
                                                // "STARTTLS", or "none"
    bool tlstried = false;                      // a handshake was made
    bool secure = false;                        // and it passed
    std::string tlsversion, tlscipher, tlswhy;  // tlswhy: why the handshake failed
    tlscert cert{};
    std::string trust;               // what the certificate was checked against
    std::vector<std::string> caps;   // the capabilities of the last listing (CAPA, EHLO)
    std::string mechs;               // the login mechanisms offered, as listed
    std::vector<std::string> notes;  // what else happened: a refused STLS, a refused CAPA
};

// The connection's part: host, address and port, once the connection is open.
void probeconn(const netsess& s, probereport& r);

// TLS's part after a handshake, whatever came of it: version, cipher, the certificate and what
// it was checked against for proto (the protocol's FINGERPRINT, TLS.CAFILE or the system's store).
void probetls(const netsess& s, mailproto proto, probereport& r);

// A line of a listing as the report keeps it (at most probelinesmax of them).
void probeadd(std::vector<std::string>& lines, std::string_view text);

// Writes the report on standard output.
void probeshow(const probereport& r);
