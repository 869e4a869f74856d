// SPDX-License-Identifier: MIT
// The TLS-capable scripted server: one thread, one connection, a blocking socket whose every wait
// is bounded by poll.
#include "tlsscript.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

using clk = std::chrono::steady_clock;

// Accepts one client on a thread of its own and lets a callback drive the server's side of that
// connection, in the clear or inside TLS. What the callback's calls read passes through rawread,
// which files the bytes by whether TLS is on; line and flood also queue them so that they can be
// split into lines. The two records and the state flags belong to the tlsscript and are shared
// with the test's thread under one mutex. The connection is torn down before the script counts as
// finished, so done() returning true means that the socket is closed too.
constexpr int acceptms = 10000;       // a client that has not come by then will not come
constexpr int handshakems = 10000;    // the server's side of a handshake
constexpr std::size_t chunk = 16384;  // one read: a TLS record's worth
constexpr int roundsmax = 100000;     // reads of one call, beyond any test's need

int msleft(clk::time_point end) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
    return d < 0 ? 0 : static_cast<int>(d);
}

// A closed or reset connection makes poll return 1 as well, so the read that follows is what tells
// data from the end.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

}  // namespace

tlsside::tlsside(int fd, std::string* clear, std::string* secret, std::mutex* mu)
    : fd_(fd), clear_(clear), secret_(secret), mu_(mu) {}

tlsside::~tlsside() {
    if (ssl_) {
        // After close() the close_notify has already gone out, so it is sent here only when the
        // script ended without that call.
        if (!closed_) (void)SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    ERR_clear_error();
    ::shutdown(fd_, SHUT_WR);
    char buf[chunk];
    // A short drain, so that what the client still sends turns our close into no reset.
    for (int i = 0; i < 10 && readable(fd_, 200) && ::read(fd_, buf, sizeof buf) > 0; ++i) {}
    ::close(fd_);
}

int tlsside::rawread(char* buf, std::size_t n, int ms) {
    // Bytes OpenSSL has already decrypted are invisible to poll: with 100 of them left from the
    // last record, waiting on the socket could time out although data is at hand.
    if (ssl_ && SSL_pending(ssl_) == 0 && !readable(fd_, ms)) return -1;
    if (!ssl_ && !readable(fd_, ms)) return -1;
    int got = 0;
    if (ssl_) {
        std::size_t k = 0;
        if (SSL_read_ex(ssl_, buf, n, &k) != 1) {
            ERR_clear_error();
            // Only a read that ran into the socket's timeout counts as "nothing yet"; any other
            // failure inside TLS is reported as the end, like a close_notify.
            return SSL_get_error(ssl_, 0) == SSL_ERROR_WANT_READ ? -1 : 0;
        }
        got = static_cast<int>(k);
    } else {
        ssize_t r = ::read(fd_, buf, n);
        if (r <= 0) return r == 0 ? 0 : -1;
        got = static_cast<int>(r);
    }
    got_ += static_cast<std::size_t>(got);
    // The test's thread may be copying these strings through clear() or secret() at this moment.
    std::lock_guard<std::mutex> g(*mu_);
    (ssl_ ? secret_ : clear_)->append(buf, static_cast<std::size_t>(got));
    return got;
}

bool tlsside::hasbytes() const { return hasline() || (ssl_ && SSL_pending(ssl_) > 0) || readable(fd_, 0); }

void tlsside::send(std::string_view bytes) {
    if (ssl_) {
        std::size_t n = 0;
        // Pieces of at most one record: 40000 bytes go out as 16384, 16384 and 7232. A failed
        // write drops the rest without telling the caller.
        while (!bytes.empty() && SSL_write_ex(ssl_, bytes.data(), std::min(bytes.size(), chunk), &n) == 1)
            bytes.remove_prefix(n);
        ERR_clear_error();
        return;
    }
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::string> tlsside::line(int ms) {
    auto end = clk::now() + std::chrono::milliseconds(ms);
    for (int round = 0; round < roundsmax; ++round) {
        // The queue is searched before reading, so two lines that came in one read are returned by
        // two calls without touching the socket. A line still unfinished at the deadline stays
        // queued for the next call.
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string l = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            return l;
        }
        char buf[chunk];
        int n = rawread(buf, sizeof buf, msleft(end));
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

bool tlsside::starttls(const certfiles& cert) {
    // ctx_ stays set when a later step fails and is freed by the destructor. OpenSSL reads the
    // handshake from the socket itself, so those bytes enter neither record and are not counted by
    // taken().
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    SSL* ssl = SSL_new(ctx_);
    if (!ssl || SSL_set_fd(ssl, fd_) != 1) {
        SSL_free(ssl);
        return false;
    }
    // The timeouts outlast the handshake: they also bound a later SSL_read that poll let through
    // when only part of a record had arrived.
    timeval tv{handshakems / 1000, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return false;
    }
    // Set only after a complete handshake, because a non-null ssl_ switches reading, sending and
    // secure() over to TLS.
    ssl_ = ssl;
    return true;
}

bool tlsside::waiteof(int ms) {
    auto end = clk::now() + std::chrono::milliseconds(ms);
    char buf[chunk];
    // A result of -1 just means another round until the deadline. The bytes read go into the
    // records but not into the queue, so line() will not return them.
    for (int round = 0; round < roundsmax && msleft(end) > 0; ++round)
        if (rawread(buf, sizeof buf, msleft(end)) == 0) return true;
    return false;
}

void tlsside::silence(int ms) {
    // Nothing is read; the wait ends early only when the client closes or resets.
    auto end = clk::now() + std::chrono::milliseconds(ms);
    for (int round = 0; round < roundsmax && msleft(end) > 0 && !closed_; ++round) {
        pollfd p{fd_, POLLRDHUP, 0};
        if (::poll(&p, 1, msleft(end)) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
}

std::size_t tlsside::flood(std::string_view piece, std::size_t limit, int ms, std::string_view until) {
    auto end = clk::now() + std::chrono::milliseconds(ms);
    std::size_t sent = 0;
    // The limit is tested before each whole piece, so the total can pass it: pieces of 30 with a
    // limit of 100 give 30, 60, 90, 120.
    for (int round = 0; round < roundsmax && sent < limit && msleft(end) > 0 && !closed_; ++round) {
        if (!until.empty() && pending_.find(until) != std::string::npos) break;
        char buf[chunk];
        // Takes what the client has sent without waiting and queues it, both for the search for
        // until and for later calls of line().
        int n = rawread(buf, sizeof buf, 0);
        if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
        if (n == 0) break;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, msleft(end)) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
        send(piece);
        sent += piece.size();
    }
    return sent;
}

void tlsside::close() {
    if (closed_) return;
    if (ssl_) (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    ::shutdown(fd_, SHUT_WR);
    // Only the sending side is shut; the descriptor stays open for reading until the destructor
    // drains and closes it.
    closed_ = true;
}

void tlsside::readsome(std::size_t n, int ms) {
    char buf[chunk];
    (void)rawread(buf, std::min(n, sizeof buf), ms);
}

tlsscript::tlsscript(script s) : s_(std::move(s)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still 0, so bind picks a free one and getsockname reads it back. If any
    // step fails, no thread starts and port() stays 0.
    socklen_t len = sizeof a;
    if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(lfd_, 4) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stopfd_, O_CLOEXEC) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    // A test may fork as soon as this returns: never while the thread is still starting, when it
    // can hold locks (the sanitizer's, the C library's) that the child would find taken for good.
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::seconds(10), [this] { return waiting_; });
}

void tlsscript::stop() {
    // Closing the write end raises POLLHUP on the read end, which wakes the poll in run(). A
    // second call finds -1 and no joinable thread, and does nothing.
    if (stopfd_[1] >= 0) ::close(stopfd_[1]);
    stopfd_[1] = -1;
    if (thread_.joinable()) thread_.join();
}

tlsscript::~tlsscript() {
    stop();
    if (stopfd_[0] >= 0) ::close(stopfd_[0]);
    if (lfd_ >= 0) ::close(lfd_);
}

void tlsscript::run() {
    // A write to a client that has gone must not end the test program.
    sigset_t pipe;
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so the signal is blocked for this thread;
    // the clear path passes the flag itself.
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    {
        std::lock_guard<std::mutex> g(mu_);
        waiting_ = true;
    }
    cv_.notify_all();
    pollfd p[2] = {{lfd_, POLLIN, 0}, {stopfd_[0], POLLIN, 0}};
    // Only the listening socket is tested, so a client already queued is taken even when stop()
    // woke the poll.
    if (::poll(p, 2, acceptms) > 0 && (p[0].revents & POLLIN)) {
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            {
                std::lock_guard<std::mutex> g(mu_);
                connected_ = true;
            }
            // The inner scope destroys side, with its drain of up to ten waits of 200 ms, before
            // finished_ is set below.
            tlsside side(fd, &clear_, &secret_, &mu_);
            s_(side);
        }
    }
    std::lock_guard<std::mutex> g(mu_);
    finished_ = true;
    cv_.notify_all();
}

std::string tlsscript::clear() {
    std::lock_guard<std::mutex> g(mu_);
    return clear_;
}

std::string tlsscript::secret() {
    std::lock_guard<std::mutex> g(mu_);
    return secret_;
}

bool tlsscript::connected() {
    std::lock_guard<std::mutex> g(mu_);
    return connected_;
}

bool tlsscript::done(int ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return finished_; });
}
