// SPDX-License-Identifier: MIT
// A certificate authority for tests and the server certificates it signed, made with OpenSSL once per
// test process into a temporary directory of its own (removed when the process ends).
#pragma once

#include <string>
#include <string_view>

// A certificate and its private key, PEM files.
struct certfiles {
    std::string cert;
    std::string key;
};

struct testca {
    certfiles ca;       // the authority: the file a client is told to trust
    certfiles good;     // CN=localhost, subjectAltName DNS:localhost, IP:127.0.0.1, IP:::1; valid now
    certfiles expired;  // the same names, signed by ca, valid from 2020-01-01 to 2020-03-01 only
    certfiles other;    // signed by ca, valid now, for DNS:other.example and no other name
    certfiles self;     // the names of good, valid now, signed by its own key and not by ca
    std::string dir;    // where the files are
    std::string error;  // set when they could not be made; the paths are empty then
};

// The certificates of this process; made at the first call (all P-256 keys, a few milliseconds).
[[nodiscard]] const testca& testcerts();

// The SHA-256 fingerprint of a certificate file's DER as `openssl x509 -noout -fingerprint -sha256`
// shows it: upper-case hex pairs joined by colons ("AB:01:..."); empty when the file holds none.
[[nodiscard]] std::string fingerprint(std::string_view certfile);
