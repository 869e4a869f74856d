// SPDX-License-Identifier: MIT
// The TLS transport: one TLS client session over a connected non-blocking socket. Its records go
// through the session's own socket calls (sockread, socksend), and no call here ever waits: each
// says what it needs, and the caller's poll loop sleeps until the socket is ready. The server is
// always checked: against the trusted store and the host name (or address), or, when a
// fingerprint is pinned, against that alone; nothing turns the checking off.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "certpin.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;

constexpr std::size_t tlshostmax = 256;     // a DNS name is 253 characters, an address fewer
constexpr std::size_t tlspathmax = 4096;    // the path of a CA file (PATH_MAX)
constexpr std::size_t tlsreasonmax = 256;   // OpenSSL's reason for a failure, as the trace shows it
constexpr std::size_t tlssubjectmax = 256;  // the certificate's subject as the trace shows it
constexpr std::size_t tlsnamemax = 64;      // a protocol version or a cipher's name

// What a TLS call came to.
enum class tlsres {
    done,       // the step is complete (a read or write moved at least one byte)
    wantread,   // call again once the socket is readable (tlsevents)
    wantwrite,  // call again once the socket is writable (tlsevents)
    closed,     // the server ended the session, or the connection is gone
    failed,     // the session cannot go on; tlsfailure and tlsdetails say why
};

// Why a session failed, as the user is told.
enum class tlsfail {
    none,         // no failure
    handshake,    // anything but the certificate: no TLS server, a close, no common cipher, ...
    untrusted,    // the chain leads to no trusted authority, or the certificate is refused
    otherhost,    // the certificate is not for the host name or address asked for
    expired,      // the certificate's time is over
    fingerprint,  // a fingerprint is pinned and the certificate's is another
};

// The text the TCP error window shows for a failure ("" for none).
const char* tlsfailtext(tlsfail f);

// Whom the server must prove to be.
struct tlspeer {
    std::string_view host;    // the host as typed, without port: a name, or an IPv4 or IPv6
                              // address (in brackets or not)
    std::string_view cafile;  // a PEM file of trusted certificates; empty: the system's store
    bool pinned = false;      // pin alone decides
    certpin pin{};            // SHA-256 of the server certificate's DER
};

// The session's OpenSSL objects, each freed with its own call.
struct tlsfree {
    void operator()(ssl_st* p) const;
    void operator()(ssl_ctx_st* p) const;
    void operator()(x509_st* p) const;
};

// One session. OpenSSL's calls hold its address, so it stays where it was made.
struct tlsconn {
    std::unique_ptr<ssl_ctx_st, tlsfree> ctx;
    std::unique_ptr<ssl_st, tlsfree> ssl;
    std::unique_ptr<x509_st, tlsfree> leaf;  // the server's certificate, once it has come
    int fd = -1;                             // the socket; not ours to close
    short events = 0;                        // what the last call waits for (POLLIN, POLLOUT)
    bool pinned = false;
    certpin pin{};
    tlsfail fail = tlsfail::none;
    bool gone = false;               // a fatal error or the connection's end: nothing
                                     // more goes through
    bool ended = false;              // the server's close_notify came: nothing more
                                     // comes, only our own close may still go
    int sockerr = 0;                 // the errno of the last failed socket call
    char reason[tlsreasonmax] = "";  // why it failed, in OpenSSL's words or ours

    tlsconn() = default;
    tlsconn(const tlsconn&) = delete;
    tlsconn& operator=(const tlsconn&) = delete;
};

// Sets up a client session on fd for peer; the handshake is started by tlshandshake. failed when
// the set-up itself fails (a CA file that cannot be read, a host that is no name).
[[nodiscard]] tlsres tlsbegin(tlsconn& c, int fd, const tlspeer& peer);

// Goes on with the handshake: done once the server is verified; the wants until then.
[[nodiscard]] tlsres tlshandshake(tlsconn& c);

// Reads decrypted data into buf, as many records as are held and fit; got is the count when
// done. When a part of a record that stopped it waits for the socket, tlsevents says so.
[[nodiscard]] tlsres tlsread(tlsconn& c, std::span<char> buf, std::size_t& got);

// Sends data; put is the count taken when done (a part of it, at least one record's worth).
// After a want, call again with the same data (it may have moved, and more may follow it).
[[nodiscard]] tlsres tlswrite(tlsconn& c, std::span<const char> data, std::size_t& put);

// Sends the close of the session (close_notify); done once it is out. The server's own close is
// not waited for: the connection is closed next.
[[nodiscard]] tlsres tlsshutdown(tlsconn& c);

// The poll events the last wantread or wantwrite waits for (0 after any other outcome).
short tlsevents(const tlsconn& c);

// True when OpenSSL holds decrypted data already: a read gives it without the socket, so a wait
// must not sleep on the socket first.
bool tlspending(const tlsconn& c);

// Why the session failed (none while it has not).
tlsfail tlsfailure(const tlsconn& c);

// What the protocol trace tells of a session, each NUL-terminated ("" for what is not known).
struct tlsinfo {
    char version[tlsnamemax];       // "TLSv1.3"
    char cipher[tlsnamemax];        // "TLS_AES_256_GCM_SHA384"
    char subject[tlssubjectmax];    // of the server's certificate, "CN = localhost", printable
    char fingerprint[pintextsize];  // of the server's certificate, in the form FINGERPRINT takes
    char reason[tlsreasonmax];      // why it failed
};
[[nodiscard]] tlsinfo tlsdetails(const tlsconn& c);

constexpr std::size_t tlsdatemax = 32;  // "2027-01-02 16:00:00 UTC"

// The server's certificate as --serverinfo shows it, each text NUL-terminated ("" for what is
// not known). The texts are OpenSSL's one-line forms (RFC 2253 escaping: no byte above 0x7E);
// they are still the server's and are escaped where they are written.
struct tlscert {
    bool have = false;              // a certificate came (also when it did not pass)
    char subject[tlssubjectmax]{};  // "CN = localhost"
    char issuer[tlssubjectmax]{};
    char notbefore[tlsdatemax]{};  // "2027-01-02 16:00:00 UTC"
    char notafter[tlsdatemax]{};
    char fingerprint[pintextsize]{};  // in the form FINGERPRINT takes
    bool verified = false;            // the handshake passed: the certificate was checked and held
    bool pinned = false;              // a pinned fingerprint alone decided
};
[[nodiscard]] tlscert tlscertof(const tlsconn& c);
