// SPDX-License-Identifier: MIT
// The TLS transport over OpenSSL 3. The socket is reached through a BIO of our own whose reads and
// writes are the session's sockread and socksend, so that TLS meets the same socket calls (and
// their faults) as plain text does.
#include "tlsconn.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "sockio.h"
#include "textkit.h"

// The records read ahead at most: 64 KiB a socket read, and a record's worth behind it.
constexpr std::size_t tlsreadahead = 80 * 1024;

void tlsfree::operator()(ssl_st* p) const { SSL_free(p); }
void tlsfree::operator()(ssl_ctx_st* p) const { SSL_CTX_free(p); }
void tlsfree::operator()(x509_st* p) const { X509_free(p); }

namespace {

// The BIO's read: what the socket has, or a retry when it has nothing yet.
int bioread(BIO* b, char* buf, int len) {
    tlsconn& c = *static_cast<tlsconn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    long n = sockread(c.fd, {buf, static_cast<std::size_t>(len)});
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(b);
        return -1;
    }
    c.sockerr = errno;
    return -1;
}

// The BIO's write: what the socket takes now, or a retry when it is full.
int biowrite(BIO* b, const char* buf, int len) {
    tlsconn& c = *static_cast<tlsconn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    long n = socksend(c.fd, {buf, static_cast<std::size_t>(len)});
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        BIO_set_retry_write(b);
        return -1;
    }
    c.sockerr = errno;
    return -1;
}

// Nothing is buffered in the BIO, so a flush is always through; nothing else is offered.
long bioctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int biocreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

struct methodfree {
    void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

// The one method of our BIOs, made at the first use.
const BIO_METHOD* sockmethod() {
    static const std::unique_ptr<BIO_METHOD, methodfree> method = [] {
        std::unique_ptr<BIO_METHOD, methodfree> m(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "session socket"));
        if (m && (BIO_meth_set_read(m.get(), bioread) != 1 || BIO_meth_set_write(m.get(), biowrite) != 1 ||
                  BIO_meth_set_ctrl(m.get(), bioctrl) != 1 || BIO_meth_set_create(m.get(), biocreate) != 1))
            m.reset();
        return m;
    }();
    return method.get();
}

void copytext(std::string_view text, std::span<char> out) {
    std::size_t n = text.size() < out.size() ? text.size() : out.size() - 1;
    std::memcpy(out.data(), text.data(), n);
    out[n] = '\0';
}

// "first: second" in out, cut to fit.
void jointext(std::string_view first, std::string_view second, std::span<char> out) {
    copytext(first, out);
    std::size_t used = std::strlen(out.data());
    if (used + 2 < out.size()) {
        out[used] = ':';
        out[used + 1] = ' ';
        copytext(second, out.subspan(used + 2));
    }
}

// text with every byte that is not printable ASCII as "?": a certificate's text is the server's.
void printabletext(std::string_view text, std::span<char> out) {
    copytext(text, out);
    for (char& ch : out) {
        if (ch == '\0') break;
        ch = asciishown(ch);
    }
}

bool leafpin(X509* x, certpin& out) {
    unsigned int len = 0;
    return X509_digest(x, EVP_sha256(), out.data(), &len) == 1 && len == pinsize;
}

// OpenSSL's reason for the first error it has queued ("" when none); the queue is emptied.
void sslreason(std::span<char> out) {
    unsigned long e = ERR_get_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    char code[tlsreasonmax];
    if (e && !r) {
        ERR_error_string_n(e, code, sizeof code);
        r = code;
    }
    copytext(r ? r : "", out);
    ERR_clear_error();
}

// The whole check of the server's certificate, in place of OpenSSL's own: the certificate is
// kept for the trace whatever comes of it; with a pin, its fingerprint alone decides.
int verifycert(X509_STORE_CTX* store, void* arg) {
    tlsconn& c = *static_cast<tlsconn*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf && X509_up_ref(leaf) == 1) c.leaf.reset(leaf);
    if (!c.pinned) return X509_verify_cert(store);
    certpin got{};
    if (!leaf || !leafpin(leaf, got) || CRYPTO_memcmp(got.data(), c.pin.data(), pinsize) != 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

// How a failed check of the certificate is told to the user.
tlsfail verifyfail(long v) {
    switch (v) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return tlsfail::expired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return tlsfail::otherhost;
    case X509_V_ERR_APPLICATION_VERIFICATION: return tlsfail::fingerprint;
    default:
        // An unknown authority, a self-signed certificate, a broken chain, a certificate not yet
        // valid, revoked or not meant for a server: in every case it is not to be trusted.
        return tlsfail::untrusted;
    }
}

tlsres failwith(tlsconn& c, tlsfail f, std::string_view reason) {
    c.fail = f;
    c.gone = true;
    c.events = 0;
    if (!reason.empty()) copytext(reason, c.reason);
    return tlsres::failed;
}

enum class phase {
    handshake,  // the end of the connection is a failure
    data,       // the end of the connection is the session's end
};

// The outcome of an OpenSSL call that returned rc.
tlsres outcome(tlsconn& c, int rc, phase ph) {
    int e = SSL_get_error(c.ssl.get(), rc);
    c.events = 0;
    switch (e) {
    case SSL_ERROR_WANT_READ:
        ERR_clear_error();
        c.events = POLLIN;
        return tlsres::wantread;
    case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        c.events = POLLOUT;
        return tlsres::wantwrite;
    case SSL_ERROR_ZERO_RETURN:  // the server's close_notify
        ERR_clear_error();
        if (ph == phase::handshake) return failwith(c, tlsfail::handshake, "the server closed the session");
        c.ended = true;
        return tlsres::closed;
    case SSL_ERROR_SYSCALL: {
        ERR_clear_error();
        const char* why = c.sockerr ? std::strerror(c.sockerr) : "the server closed the connection";
        if (ph == phase::handshake) return failwith(c, tlsfail::handshake, why);
        copytext(why, c.reason);
        c.gone = true;
        return tlsres::closed;
    }
    case SSL_ERROR_SSL: break;
    default: ERR_clear_error(); return failwith(c, tlsfail::handshake, "an unexpected TLS state");
    }
    unsigned long err = ERR_peek_error();
    char reason[tlsreasonmax];
    sslreason(reason);
    if (ph == phase::data && ERR_GET_LIB(err) == ERR_LIB_SSL &&
        ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The connection ended without the close of the session; what was sent is complete or
        // not by the protocol's own rules (a reply's last line, a message's end mark).
        copytext(reason, c.reason);
        c.gone = true;
        return tlsres::closed;
    }
    long v = SSL_get_verify_result(c.ssl.get());
    if (ph == phase::handshake && v != X509_V_OK) {
        const char* what = v == X509_V_ERR_APPLICATION_VERIFICATION && c.pinned
                               ? "the certificate's fingerprint is not the one pinned"
                               : X509_verify_cert_error_string(v);
        char text[tlsreasonmax];
        jointext(reason[0] ? reason : "certificate verify failed", what, text);
        return failwith(c, verifyfail(v), text);
    }
    return failwith(c, tlsfail::handshake, reason[0] ? reason : "a TLS error");
}

// The host as OpenSSL takes it, without brackets, NUL-terminated; false when it is no host.
bool hostof(std::string_view host, char (&out)[tlshostmax], bool& isaddr) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() >= sizeof out) return false;
    for (char ch : host)
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return false;
    copytext(host, out);
    unsigned char bin[sizeof(in6_addr)];
    isaddr = inet_pton(AF_INET, out, bin) == 1 || inet_pton(AF_INET6, out, bin) == 1;
    // A colon makes an IPv6 address of it or nothing: never a name sent as SNI.
    return isaddr || host.find(':') == std::string_view::npos;
}

// A certificate's name in OpenSSL's one-line form into out.
void nametext(const X509_NAME* name, std::span<char> out) {
    std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
    if (!mem || X509_NAME_print_ex(mem.get(), name, 0, XN_FLAG_ONELINE) < 0) return;
    char* data = nullptr;
    long len = BIO_get_mem_data(mem.get(), &data);
    if (data && len > 0) copytext({data, static_cast<std::size_t>(len)}, out);
}

// A validity date as "YYYY-MM-DD HH:MM:SS UTC" into out.
void datetext(const ASN1_TIME* t, std::span<char> out) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return;
    if (std::strftime(out.data(), out.size(), "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) out[0] = '\0';
}

}  // namespace

const char* tlsfailtext(tlsfail f) {
    switch (f) {
    case tlsfail::none: return "";
    case tlsfail::handshake: return "TLS handshake failed";
    case tlsfail::untrusted: return "Server certificate not trusted";
    case tlsfail::otherhost: return "Server certificate is for another host";
    case tlsfail::expired: return "Server certificate has expired";
    case tlsfail::fingerprint: return "Server fingerprint does not match";
    }
    return "";
}

tlsres tlsbegin(tlsconn& c, int fd, const tlspeer& peer) {
    c.leaf.reset();
    c.ssl.reset();
    c.ctx.reset();
    c.fd = fd;
    c.events = 0;
    c.pinned = peer.pinned;
    c.pin = peer.pin;
    c.fail = tlsfail::none;
    c.gone = false;
    c.ended = false;
    c.sockerr = 0;
    c.reason[0] = '\0';
    ERR_clear_error();

    char host[tlshostmax];
    bool isaddr = false;
    if (!hostof(peer.host, host, isaddr))
        return failwith(c, tlsfail::handshake, "the host is no name or address");
    const BIO_METHOD* method = sockmethod();
    c.ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!method || !c.ctx) return failwith(c, tlsfail::handshake, "TLS cannot be set up");
    SSL_CTX* ctx = c.ctx.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Records are read ahead into a buffer of tlsreadahead bytes: one socket read takes in as many
    // as have come, whatever size the server gives them, and tlsread hands them on together.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, tlsreadahead);
    // A mail session never needs a second handshake inside the first.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifycert, &c);
    if (!c.pinned) {
        char cafile[tlspathmax] = "";
        if (!peer.cafile.empty() && peer.cafile.size() < sizeof cafile) copytext(peer.cafile, cafile);
        bool loaded = peer.cafile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                      : cafile[0]         ? SSL_CTX_load_verify_file(ctx, cafile) == 1
                                          : false;
        if (!loaded) {
            char reason[tlsreasonmax], text[tlsreasonmax];
            sslreason(reason);
            jointext("the trusted certificates cannot be read", reason, text);
            return failwith(c, tlsfail::handshake, text);
        }
    }
    c.ssl.reset(SSL_new(ctx));
    BIO* bio = BIO_new(method);
    if (!c.ssl || !bio) {
        BIO_free(bio);
        return failwith(c, tlsfail::handshake, "TLS cannot be set up");
    }
    BIO_set_data(bio, &c);
    SSL_set_bio(c.ssl.get(), bio, bio);
    SSL* ssl = c.ssl.get();
    bool named = isaddr ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1
                        : SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    if (!named) return failwith(c, tlsfail::handshake, "the host is no name or address");
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set_connect_state(ssl);
    return tlsres::done;
}

tlsres tlshandshake(tlsconn& c) {
    if (c.fail != tlsfail::none || !c.ssl) return tlsres::failed;
    ERR_clear_error();
    int rc = SSL_do_handshake(c.ssl.get());
    if (rc != 1) return outcome(c, rc, phase::handshake);
    c.events = 0;
    // OpenSSL has checked the certificate through verifycert; a session without one is refused
    // all the same.
    if (!c.leaf || SSL_get_verify_result(c.ssl.get()) != X509_V_OK)
        return failwith(c, tlsfail::untrusted, "the server gave no certificate that passed");
    return tlsres::done;
}

// A read or a write of application data through op, OpenSSL's call with its buffer bound:
// moved is the count when done. Nothing to move is done at once.
template <typename call>
static tlsres movedata(tlsconn& c, bool nothing, std::size_t& moved, call op) {
    moved = 0;
    if (c.fail != tlsfail::none || !c.ssl) return tlsres::failed;
    if (c.gone || c.ended) return tlsres::closed;
    if (nothing) return tlsres::done;
    ERR_clear_error();
    int rc = op(c.ssl.get(), &moved);
    if (rc == 1) {
        c.events = 0;
        return tlsres::done;
    }
    moved = 0;
    return outcome(c, rc, phase::data);
}

tlsres tlsread(tlsconn& c, std::span<char> buf, std::size_t& got) {
    auto readinto = [](std::span<char> room) {
        return [room](SSL* ssl, std::size_t* n) { return SSL_read_ex(ssl, room.data(), room.size(), n); };
    };
    tlsres r = movedata(c, buf.empty(), got, readinto(buf));
    // SSL_read gives one record at a time: the rest of what the read-ahead took in follows while
    // there is room. Whatever stops it (a part of a record that waits for the socket, the server's
    // close, a failure) is kept in the session and told by the next call; a want stays in events.
    while (r == tlsres::done && got < buf.size() && SSL_has_pending(c.ssl.get()) == 1) {
        std::size_t more = 0;
        if (movedata(c, false, more, readinto(buf.subspan(got))) != tlsres::done) break;
        got += more;
    }
    return r;
}

tlsres tlswrite(tlsconn& c, std::span<const char> data, std::size_t& put) {
    return movedata(c, data.empty(), put, [data](SSL* ssl, std::size_t* n) {
        return SSL_write_ex(ssl, data.data(), data.size(), n);
    });
}

tlsres tlsshutdown(tlsconn& c) {
    if (c.fail != tlsfail::none || !c.ssl) return tlsres::failed;
    if (c.gone) return tlsres::closed;
    if (!SSL_is_init_finished(c.ssl.get())) return tlsres::done;  // no session to close yet
    ERR_clear_error();
    int rc = SSL_shutdown(c.ssl.get());
    if (rc >= 0) {
        c.events = 0;
        return tlsres::done;
    }
    return outcome(c, rc, phase::data);
}

short tlsevents(const tlsconn& c) { return c.events; }

bool tlspending(const tlsconn& c) { return c.ssl && SSL_has_pending(c.ssl.get()) == 1; }

tlsfail tlsfailure(const tlsconn& c) { return c.fail; }

tlsinfo tlsdetails(const tlsconn& c) {
    tlsinfo t{};
    copytext(c.reason, t.reason);
    if (c.ssl && SSL_is_init_finished(c.ssl.get())) {
        copytext(SSL_get_version(c.ssl.get()), t.version);
        const SSL_CIPHER* cipher = SSL_get_current_cipher(c.ssl.get());
        copytext(cipher ? SSL_CIPHER_get_name(cipher) : "", t.cipher);
    }
    if (!c.leaf) return t;
    certpin pin{};
    if (leafpin(c.leaf.get(), pin)) copytext(pinshow(pin).text, t.fingerprint);
    std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
    if (mem && X509_NAME_print_ex(mem.get(), X509_get_subject_name(c.leaf.get()), 0, XN_FLAG_ONELINE) >= 0) {
        char* data = nullptr;
        long len = BIO_get_mem_data(mem.get(), &data);
        if (data && len > 0) printabletext({data, static_cast<std::size_t>(len)}, t.subject);
    }
    return t;
}

tlscert tlscertof(const tlsconn& c) {
    tlscert t;
    t.verified = c.fail == tlsfail::none && c.ssl && SSL_is_init_finished(c.ssl.get());
    t.pinned = c.pinned;
    if (!c.leaf) return t;
    X509* x = c.leaf.get();
    t.have = true;
    certpin pin{};
    if (leafpin(x, pin)) copytext(pinshow(pin).text, t.fingerprint);
    nametext(X509_get_subject_name(x), t.subject);
    nametext(X509_get_issuer_name(x), t.issuer);
    datetext(X509_get0_notBefore(x), t.notbefore);
    datetext(X509_get0_notAfter(x), t.notafter);
    return t;
}
