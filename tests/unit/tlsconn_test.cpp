// SPDX-License-Identifier: MIT
// The TLS transport against a TLS server in the test (OpenSSL, a thread on a loopback socket),
// with the test CA's certificates: which servers are trusted and what the user is told when one
// is not, SNI, the lines each way, the session's close, and the waits a non-blocking session asks
// for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "alarmbound.h"
#include "fdhold.h"
#include "sysfault.h"
#include "testca.h"
#include "tlsconn.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

constexpr auto testlimit = 10s;        // any one exchange of the test, far beyond its need
constexpr int srvtimeoutsecs = 10;     // the server's blocking reads and writes
constexpr std::size_t linecap = 4096;  // a line the server reads

enum class srvkind {
    tls,    // TLS with the given certificate: "+OK hello" out, one line in, the close
    plain,  // no TLS: "+OK hello" as a POP3 server greets, then it reads until the close
    reset,  // reads the first bytes of the ClientHello and closes (a reset, the rest unread)
    drop,   // reads the ClientHello and closes (an orderly close)
    tls12,  // like tls, TLS 1.2 at most
    tls11,  // TLS 1.1 at most
    bulk,   // TLS; waits for go(), then reads everything until the client's close
};

template <auto fn>
struct freer {
    template <class T>
    void operator()(T* p) const {
        fn(p);
    }
};

// A TLS server for one connection on a loopback socket, run in a thread.
class tlsserver {
public:
    tlsserver(srvkind kind, const certfiles* cert, bool v6 = false) : kind_(kind), cert_(cert) {
        lfd_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (!lfd_.ok() || ::bind(lfd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::listen(lfd_.get(), 1) != 0 ||
            ::getsockname(lfd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return;
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        family_ = v6 ? AF_INET6 : AF_INET;
        if (::pipe2(go_, O_CLOEXEC) != 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~tlsserver() {
        go();
        finish();
        for (int fd : go_)
            if (fd >= 0) ::close(fd);
    }
    tlsserver(const tlsserver&) = delete;
    tlsserver& operator=(const tlsserver&) = delete;

    // A non-blocking client socket connected to the server.
    fdhold connect() const {
        fdhold fd(::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage ss{};
        socklen_t len;
        if (family_ == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            *a = {};
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof *a;
        }
        if (!fd.ok() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
            return fdhold();
        return fd;
    }

    // Lets a bulk server start reading.
    void go() {
        if (go_[1] >= 0) {
            ::close(go_[1]);
            go_[1] = -1;
        }
    }
    // Waits for the server's end; its findings below are then complete.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

    int port = 0;
    bool sniseen = false;   // the client sent a server name
    std::string sni;        // which
    bool accepted = false;  // the handshake went through on the server's side
    std::string line;       // the line the client sent (tls)
    std::size_t bulkbytes = 0;
    bool bulkgood = true;     // every byte of the bulk data was the pattern's
    bool cleanclose = false;  // the client's close_notify came

private:
    static int onname(SSL* s, int*, void* arg) {
        auto* self = static_cast<tlsserver*>(arg);
        const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
        self->sniseen = name != nullptr;
        self->sni = name ? name : "";
        return SSL_TLSEXT_ERR_OK;
    }

    void run() {
        // A write to a client that has gone must not end the test program: SIGPIPE is held back
        // in this thread, where it would arise.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        pollfd p{lfd_.get(), POLLIN, 0};
        if (::poll(&p, 1, srvtimeoutsecs * 1000) != 1) return;
        fdhold cfd(::accept4(lfd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!cfd.ok()) return;
        timeval tv{srvtimeoutsecs, 0};
        ::setsockopt(cfd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(cfd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        char buf[linecap];
        if (kind_ == srvkind::plain) {
            const char hello[] = "+OK hello\r\n";
            (void)!::write(cfd.get(), hello, sizeof hello - 1);
            while (::read(cfd.get(), buf, sizeof buf) > 0) {}
            return;
        }
        if (kind_ == srvkind::reset || kind_ == srvkind::drop) {
            (void)!::read(cfd.get(), buf, kind_ == srvkind::reset ? 10 : sizeof buf);
            return;
        }
        std::unique_ptr<SSL_CTX, freer<SSL_CTX_free>> ctx(SSL_CTX_new(TLS_server_method()));
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert_->cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), cert_->key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        SSL_CTX_set_tlsext_servername_callback(ctx.get(), onname);
        SSL_CTX_set_tlsext_servername_arg(ctx.get(), this);
        if (kind_ == srvkind::tls11) {
            SSL_CTX_set_security_level(ctx.get(), 0);
            SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION);
        }
        if (kind_ == srvkind::tls12) SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
        std::unique_ptr<SSL, freer<SSL_free>> ssl(SSL_new(ctx.get()));
        if (!ssl || SSL_set_fd(ssl.get(), cfd.get()) != 1) return;
        if (SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            return;
        }
        accepted = true;
        if (kind_ == srvkind::bulk) {
            pollfd g{go_[0], POLLIN, 0};
            (void)::poll(&g, 1, srvtimeoutsecs * 1000);
            std::size_t n = 0;
            while (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1) {
                for (std::size_t i = 0; i < n; ++i)
                    bulkgood = bulkgood && buf[i] == static_cast<char>((bulkbytes + i) % 251);
                bulkbytes += n;
            }
        } else {
            const char hello[] = "+OK hello\r\n";
            std::size_t n = 0;
            if (SSL_write_ex(ssl.get(), hello, sizeof hello - 1, &n) != 1) return;
            while (line.find("\r\n") == std::string::npos && line.size() < linecap &&
                   SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1)
                line.append(buf, n);
            if (line.size() >= 2) line.resize(line.find("\r\n"));
            // After QUIT the server closes first, as a POP3 server does.
            if (line == "QUIT") (void)SSL_shutdown(ssl.get());
            // The client's close: SSL_read ends with the close_notify.
            while (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1) {}
        }
        cleanclose = SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        (void)SSL_shutdown(ssl.get());
    }

    srvkind kind_;
    const certfiles* cert_;
    int family_ = AF_INET;
    fdhold lfd_;
    int go_[2] = {-1, -1};
    std::thread thread_;
};

// Repeats step while it asks for a wait, sleeping in poll on the events the session names;
// bounded in time and count.
template <typename F>
tlsres drive(const tlsconn& c, int fd, F step) {
    const auto end = clk::now() + testlimit;
    for (int round = 0; round < 100000; ++round) {
        tlsres r = step();
        if (r != tlsres::wantread && r != tlsres::wantwrite) return r;
        short want = r == tlsres::wantread ? POLLIN : POLLOUT;
        EXPECT_EQ(tlsevents(c), want);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
        if (left <= 0) break;
        pollfd p{fd, tlsevents(c), 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    ADD_FAILURE() << "no outcome in time";
    return tlsres::failed;
}

// Reads until text has come whole (or anything but done).
tlsres readtext(tlsconn& c, int fd, std::string& got, std::size_t want) {
    tlsres r = tlsres::done;
    while (got.size() < want && r == tlsres::done) {
        char buf[64];
        std::size_t n = 0;
        r = drive(c, fd, [&] { return tlsread(c, buf, n); });
        got.append(buf, n);
    }
    return r;
}

tlsres writetext(tlsconn& c, int fd, std::string_view text) {
    tlsres r = tlsres::done;
    while (!text.empty() && r == tlsres::done) {
        std::size_t n = 0;
        r = drive(c, fd, [&] { return tlswrite(c, text, n); });
        text.remove_prefix(n);
    }
    return r;
}

// A line each way over a session that is through, then the close from both ends.
void talk(tlsconn& conn, int fd) {
    std::string got;
    EXPECT_EQ(writetext(conn, fd, "USER joe\r\n"), tlsres::done);
    EXPECT_EQ(readtext(conn, fd, got, 11), tlsres::done);
    EXPECT_EQ(got, "+OK hello\r\n");
    EXPECT_EQ(drive(conn, fd, [&] { return tlsshutdown(conn); }), tlsres::done);
    // The server's close_notify follows ours: the session is closed, not failed.
    char buf[16];
    std::size_t n = 0;
    EXPECT_EQ(drive(conn, fd, [&] { return tlsread(conn, buf, n); }), tlsres::closed);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tlsfailure(conn), tlsfail::none);
}

// What the server saw of talk.
void talked(const tlsserver& srv) {
    EXPECT_TRUE(srv.accepted);
    EXPECT_EQ(srv.line, "USER joe");
    EXPECT_TRUE(srv.cleanclose);
}

certpin pinof(const std::string& certfile) {
    certpin pin{};
    EXPECT_TRUE(pinread(fingerprint(certfile), pin)) << certfile;
    return pin;
}

enum class pinuse { none, own, wrong };

struct handcase {
    const char* what;
    srvkind kind;
    certfiles testca::*cert;
    const char* host;  // as the client names the server
    bool v6;
    bool cafile;  // the test CA's file; else the system's store
    pinuse pin;
    tlsfail want;
    bool sni;  // the server sees the host as SNI
};

// Which servers the handshake takes, and what it says about the others. A session that is
// through carries a line each way and is closed in order from both ends.
TEST(tlsconn, handshake) {
    alarmbound bound;
    const testca& ca = testcerts();
    ASSERT_TRUE(ca.error.empty()) << ca.error;
    const handcase cases[] = {
        {"good, by name", srvkind::tls, &testca::good, "localhost", false, true, pinuse::none, tlsfail::none,
         true},
        {"good, by IPv4 address", srvkind::tls, &testca::good, "127.0.0.1", false, true, pinuse::none,
         tlsfail::none, false},
        {"good, by IPv6 address", srvkind::tls, &testca::good, "::1", true, true, pinuse::none, tlsfail::none,
         false},
        {"good, by IPv6 address in brackets", srvkind::tls, &testca::good, "[::1]", true, true, pinuse::none,
         tlsfail::none, false},
        {"good, but the CA is not in the system's store", srvkind::tls, &testca::good, "localhost", false,
         false, pinuse::none, tlsfail::untrusted, true},
        {"expired", srvkind::tls, &testca::expired, "localhost", false, true, pinuse::none, tlsfail::expired,
         true},
        {"another host's, by name", srvkind::tls, &testca::other, "localhost", false, true, pinuse::none,
         tlsfail::otherhost, true},
        {"another host's, by address", srvkind::tls, &testca::other, "127.0.0.1", false, true, pinuse::none,
         tlsfail::otherhost, false},
        {"a name the good one does not have", srvkind::tls, &testca::good, "mail.example", false, true,
         pinuse::none, tlsfail::otherhost, true},
        {"self-signed", srvkind::tls, &testca::self, "localhost", false, true, pinuse::none,
         tlsfail::untrusted, true},
        // A pin alone decides: neither the chain, nor the name, nor the time counts then.
        {"self-signed, pinned", srvkind::tls, &testca::self, "localhost", false, false, pinuse::own,
         tlsfail::none, true},
        {"pinned, for another name", srvkind::tls, &testca::good, "mail.example", false, false, pinuse::own,
         tlsfail::none, true},
        {"expired, pinned", srvkind::tls, &testca::expired, "127.0.0.1", false, false, pinuse::own,
         tlsfail::none, false},
        {"good, another pin", srvkind::tls, &testca::good, "localhost", false, true, pinuse::wrong,
         tlsfail::fingerprint, true},
        {"a plain text server", srvkind::plain, nullptr, "localhost", false, true, pinuse::none,
         tlsfail::handshake, false},
        {"a close during the handshake", srvkind::drop, nullptr, "localhost", false, true, pinuse::none,
         tlsfail::handshake, false},
        {"a reset during the handshake", srvkind::reset, nullptr, "localhost", false, true, pinuse::none,
         tlsfail::handshake, false},
        {"TLS 1.2 at most", srvkind::tls12, &testca::good, "localhost", false, true, pinuse::none,
         tlsfail::none, true},
        {"TLS 1.1 at most", srvkind::tls11, &testca::good, "localhost", false, true, pinuse::none,
         tlsfail::handshake, true},
    };
    for (const handcase& c : cases) {
        SCOPED_TRACE(c.what);
        const certfiles* cert = c.cert ? &(ca.*c.cert) : nullptr;
        tlsserver srv(c.kind, cert, c.v6);
        if (c.v6 && srv.port == 0) {
            std::printf("no ::1 here: %s passed over\n", c.what);
            continue;
        }
        ASSERT_NE(srv.port, 0);
        {
            fdhold fd = srv.connect();
            ASSERT_TRUE(fd.ok());
            tlspeer peer{c.host, c.cafile ? std::string_view(ca.ca.cert) : std::string_view{}};
            if (c.pin != pinuse::none) {
                peer.pinned = true;
                peer.pin = pinof(c.pin == pinuse::own ? cert->cert : ca.self.cert);
            }
            tlsconn conn;
            ASSERT_EQ(tlsbegin(conn, fd.get(), peer), tlsres::done) << conn.reason;
            tlsres r = drive(conn, fd.get(), [&] { return tlshandshake(conn); });
            const tlsinfo info = tlsdetails(conn);
            EXPECT_EQ(tlsfailure(conn), c.want) << info.reason;
            EXPECT_STREQ(tlsfailtext(tlsfailure(conn)), tlsfailtext(c.want));
            if (cert && c.kind != srvkind::tls11) {
                // So that a user can pin the server from the trace, whatever came of the check.
                EXPECT_EQ(info.fingerprint, fingerprint(cert->cert));
                const char* cn = c.cert == &testca::other ? "CN = other.example" : "CN = localhost";
                EXPECT_NE(std::string(info.subject).find(cn), std::string::npos) << info.subject;
            }
            if (c.want != tlsfail::none) {
                EXPECT_EQ(r, tlsres::failed);
                EXPECT_NE(info.reason[0], '\0');
                EXPECT_EQ(info.version[0], '\0');
                std::size_t n = 0;
                EXPECT_EQ(tlswrite(conn, "USER joe\r\n", n), tlsres::failed);
                continue;
            }
            ASSERT_EQ(r, tlsres::done) << info.reason;
            EXPECT_EQ(std::string(info.version), c.kind == srvkind::tls12 ? "TLSv1.2" : "TLSv1.3");
            EXPECT_NE(info.cipher[0], '\0');
            EXPECT_EQ(info.reason[0], '\0');

            talk(conn, fd.get());
        }
        srv.finish();
        EXPECT_EQ(srv.sniseen, c.sni);
        EXPECT_EQ(srv.sni, c.sni ? std::string(c.host) : "");
        if (c.want == tlsfail::none) talked(srv);
    }
}

// What cannot even start: a CA file that is not there, a host that is no name or address.
TEST(tlsconn, setup) {
    const testca& ca = testcerts();
    ASSERT_TRUE(ca.error.empty()) << ca.error;
    struct setupcase {
        const char* host;
        std::string cafile;
    };
    const setupcase cases[] = {
        {"localhost", ca.dir + "/no such file.pem"},
        {"localhost", ca.good.key},  // PEM, but no certificate in it
        {"", ca.ca.cert},
        {"bad name", ca.ca.cert},
        {"12:34:zz", ca.ca.cert},
    };
    for (const setupcase& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.cafile);
        tlsconn conn;
        EXPECT_EQ(tlsbegin(conn, -1, {c.host, c.cafile}), tlsres::failed);
        EXPECT_EQ(tlsfailure(conn), tlsfail::handshake);
        EXPECT_NE(conn.reason[0], '\0');
        EXPECT_EQ(tlshandshake(conn), tlsres::failed);
    }
}

// Data OpenSSL has taken from the socket is there without the socket: a read of a part leaves
// the rest pending while the socket itself has nothing more to say. Then the server ends the
// session first.
TEST(tlsconn, pending) {
    alarmbound bound;
    const testca& ca = testcerts();
    tlsserver srv(srvkind::tls, &ca.good);
    ASSERT_NE(srv.port, 0);
    fdhold fd = srv.connect();
    ASSERT_TRUE(fd.ok());
    tlsconn conn;
    ASSERT_EQ(tlsbegin(conn, fd.get(), {"localhost", ca.ca.cert}), tlsres::done);
    ASSERT_EQ(drive(conn, fd.get(), [&] { return tlshandshake(conn); }), tlsres::done) << conn.reason;
    EXPECT_FALSE(tlspending(conn));
    char part[4];
    std::size_t n = 0;
    ASSERT_EQ(drive(conn, fd.get(), [&] { return tlsread(conn, part, n); }), tlsres::done);
    EXPECT_EQ(std::string(part, n), "+OK ");
    EXPECT_TRUE(tlspending(conn));
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // a wait on the socket would sleep on data already in
    char rest[32];
    ASSERT_EQ(tlsread(conn, rest, n), tlsres::done);
    EXPECT_EQ(std::string(rest, n), "hello\r\n");
    EXPECT_FALSE(tlspending(conn));

    // The server closes first: nothing more can be read or sent, but our own close still goes.
    EXPECT_EQ(writetext(conn, fd.get(), "QUIT\r\n"), tlsres::done);
    ASSERT_EQ(drive(conn, fd.get(), [&] { return tlsread(conn, rest, n); }), tlsres::closed);
    EXPECT_EQ(tlswrite(conn, "NOOP\r\n", n), tlsres::closed);
    EXPECT_EQ(drive(conn, fd.get(), [&] { return tlsshutdown(conn); }), tlsres::done);
    srv.finish();
    EXPECT_EQ(srv.line, "QUIT");
    EXPECT_TRUE(srv.cleanclose);
}

// A send larger than the socket takes at once asks to wait until it is writable, and goes on
// where it stopped: every byte arrives, in order, through partial writes.
TEST(tlsconn, fullsocket) {
    alarmbound bound;
    const testca& ca = testcerts();
    tlsserver srv(srvkind::bulk, &ca.good);
    ASSERT_NE(srv.port, 0);
    fdhold fd = srv.connect();
    ASSERT_TRUE(fd.ok());
    int small = 16 * 1024;  // a small send buffer, so that it fills soon
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    tlsconn conn;
    ASSERT_EQ(tlsbegin(conn, fd.get(), {"localhost", ca.ca.cert}), tlsres::done);
    ASSERT_EQ(drive(conn, fd.get(), [&] { return tlshandshake(conn); }), tlsres::done) << conn.reason;

    constexpr std::size_t total = 8 << 20;
    std::string data(total, '\0');
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<char>(i % 251);
    std::string_view left = data;
    tlsres r = tlsres::done;
    int writes = 0;
    for (; writes < 100000 && !left.empty(); ++writes) {
        std::size_t n = 0;
        r = tlswrite(conn, left, n);
        if (r != tlsres::done) break;
        left.remove_prefix(n);
    }
    ASSERT_EQ(r, tlsres::wantwrite) << "the server reads nothing yet";
    EXPECT_EQ(tlsevents(conn), POLLOUT);
    srv.go();
    EXPECT_EQ(writetext(conn, fd.get(), left), tlsres::done);
    EXPECT_EQ(drive(conn, fd.get(), [&] { return tlsshutdown(conn); }), tlsres::done);
    // The server ends at our close_notify; a close of the socket before it has read everything
    // would reset the connection (the session tickets lie unread on our side).
    srv.finish();
    EXPECT_EQ(srv.bulkbytes, total);
    EXPECT_TRUE(srv.bulkgood);
    EXPECT_TRUE(srv.cleanclose);
}

// Faults under the socket calls of the BIO, made through the system-call seam as every socket
// call of the session is.
namespace seam {

int turn = 0;
ssize_t driprecv(int fd, void* b, std::size_t n, int flags) {
    return sysreal().recv(fd, b, std::min<std::size_t>(n, 1 + turn++ % 5), flags);
}
ssize_t dripsend(int fd, const void* b, std::size_t n, int flags) {
    return sysreal().send(fd, b, std::min<std::size_t>(n, 1 + turn++ % 7), flags);
}
// Every other call is interrupted before it is made.
ssize_t eintrrecv(int fd, void* b, std::size_t n, int flags) {
    if (turn++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return sysreal().recv(fd, b, n, flags);
}
ssize_t eintrsend(int fd, const void* b, std::size_t n, int flags) {
    if (turn++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return sysreal().send(fd, b, n, flags);
}
ssize_t resetrecv(int, void*, std::size_t, int) {
    errno = ECONNRESET;
    return -1;
}
ssize_t pipesend(int, const void*, std::size_t, int) {
    errno = EPIPE;
    return -1;
}

// Puts the real calls back at the end of a test.
struct realagain {
    ~realagain() { systab() = sysreal(); }
};

}  // namespace seam

// The session's records go through sockread and socksend, so that short reads and sends, an
// interrupted call and a failed one meet TLS as they meet plain text.
TEST(tlsconn, seam) {
    alarmbound bound;
    seam::realagain real;
    const testca& ca = testcerts();
    struct seamcase {
        const char* what;
        decltype(systable::recv) recv;
        decltype(systable::send) send;
        tlsfail want;
        const char* reason;  // a part of it
    };
    const seamcase cases[] = {
        {"a few bytes a call each way", seam::driprecv, seam::dripsend, tlsfail::none, ""},
        {"every other call interrupted", seam::eintrrecv, seam::eintrsend, tlsfail::none, ""},
        {"a reset on receiving", seam::resetrecv, sysreal().send, tlsfail::handshake,
         "Connection reset by peer"},
        {"a broken pipe on sending", sysreal().recv, seam::pipesend, tlsfail::handshake, "Broken pipe"},
    };
    for (const seamcase& c : cases) {
        SCOPED_TRACE(c.what);
        tlsserver srv(srvkind::tls, &ca.good);
        ASSERT_NE(srv.port, 0);
        {
            fdhold fd = srv.connect();
            ASSERT_TRUE(fd.ok());
            tlsconn conn;
            ASSERT_EQ(tlsbegin(conn, fd.get(), {"localhost", ca.ca.cert}), tlsres::done);
            seam::turn = 0;
            systab().recv = c.recv;
            systab().send = c.send;
            tlsres r = drive(conn, fd.get(), [&] { return tlshandshake(conn); });
            EXPECT_EQ(tlsfailure(conn), c.want) << conn.reason;
            EXPECT_NE(std::string(tlsdetails(conn).reason).find(c.reason), std::string::npos) << conn.reason;
            if (r == tlsres::done) talk(conn, fd.get());
            systab() = sysreal();
        }
        srv.finish();
        if (c.want == tlsfail::none) talked(srv);
    }

    // A reset once the session is through ends it as closed, with the reason for the trace.
    tlsserver srv(srvkind::tls, &ca.good);
    ASSERT_NE(srv.port, 0);
    fdhold fd = srv.connect();
    ASSERT_TRUE(fd.ok());
    tlsconn conn;
    ASSERT_EQ(tlsbegin(conn, fd.get(), {"localhost", ca.ca.cert}), tlsres::done);
    ASSERT_EQ(drive(conn, fd.get(), [&] { return tlshandshake(conn); }), tlsres::done) << conn.reason;
    systab().recv = seam::resetrecv;
    char buf[16];
    std::size_t n = 0;
    EXPECT_EQ(drive(conn, fd.get(), [&] { return tlsread(conn, buf, n); }), tlsres::closed);
    EXPECT_EQ(tlsfailure(conn), tlsfail::none);
    EXPECT_STREQ(tlsdetails(conn).reason, "Connection reset by peer");
    EXPECT_EQ(tlswrite(conn, "QUIT\r\n", n), tlsres::closed);
    systab() = sysreal();
}

}  // namespace
