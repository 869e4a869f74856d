// SPDX-License-Identifier: MIT
// The scripted loopback server: an accept thread, one thread per connection running its script.
#include "scriptsrv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "testclock.h"

namespace {

constexpr int readchunk = 65536;    // one read from a client: large transfers in few calls
constexpr int sendlimitms = 10000;  // a client that takes nothing for this long has hung
constexpr int closedrainms = 300;   // reading after our FIN, so that unread input turns no close into RST
constexpr int backlog = 16;         // more clients than any test opens at once

// Reads what the socket holds after a wait of at most ms: >0 bytes, 0 end of input, -1 nothing yet
// (time out) or an error (-2).
int readwait(int fd, std::string& into, int ms) {
    pollfd pf{fd, POLLIN, 0};
    int n = poll(&pf, 1, ms);
    if (n < 0) return errno == EINTR ? -1 : -2;
    if (n == 0) return -1;
    char buf[readchunk];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0) return (errno == EINTR || errno == EAGAIN) ? -1 : -2;
    into.append(buf, static_cast<size_t>(r));
    return static_cast<int>(r);
}

}  // namespace

// ---- one connection ----

srvconn::~srvconn() { close(); }

void srvconn::keep(const std::string& got) {
    got_ += got;
    std::lock_guard<std::mutex> g(*mu_);
    log_->append(got);
    if (reads_) reads_->push_back(got);
}

void srvconn::send(std::string_view bytes) {
    auto end = after(sendlimitms);
    while (!bytes.empty() && fd_ >= 0) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;  // the client has gone; the script goes on and finds out by its next read
        int left = msleft(end);
        if (left == 0) return;
        pollfd pf{fd_, POLLOUT, 0};
        poll(&pf, 1, left);
    }
}

std::optional<std::string> srvconn::line(int ms) {
    auto end = after(ms);
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string l = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            return l;
        }
        if (fd_ < 0) return std::nullopt;
        std::string got;
        int r = readwait(fd_, got, msleft(end));
        if (r > 0) {
            keep(got);
        }
        if (r == -2 && errno == ECONNRESET) reset_ = true;
        pending_ += got;
        if (r == 0 || r == -2 || (r == -1 && msleft(end) == 0)) return std::nullopt;
    }
}

std::size_t srvconn::flood(std::string_view chunk, std::size_t limit, int ms, std::string_view until) {
    auto end = after(ms);
    std::size_t sent = 0, at = 0;  // at: how far into chunk the next send starts
    bool reading = true;           // a client that has closed its half may still read what comes
    while (fd_ >= 0 && sent < limit && msleft(end) > 0) {
        if (!until.empty() && pending_.find(until) != std::string::npos) break;
        pollfd pf{fd_, static_cast<short>(reading ? POLLIN | POLLOUT : POLLOUT), 0};
        if (poll(&pf, 1, msleft(end)) <= 0) continue;
        if (pf.revents & POLLERR) break;
        if (reading && (pf.revents & (POLLIN | POLLHUP))) {
            std::string got;
            int r = readwait(fd_, got, 0);
            if (r > 0) {
                keep(got);
                pending_ += got;
            } else if (r == -2) {
                break;
            } else if (r == 0) {
                if (!until.empty()) break;  // what we waited for can no longer come
                reading = false;
            }
        }
        if (!(pf.revents & POLLOUT)) continue;
        ssize_t n = ::send(fd_, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            at = (at + static_cast<std::size_t>(n)) % chunk.size();
        }
    }
    return sent;
}

bool srvconn::waiteof(int ms) {
    auto end = after(ms);
    while (fd_ >= 0) {
        std::string got;
        int r = readwait(fd_, got, msleft(end));
        if (r > 0) {
            keep(got);
            pending_ += got;
            continue;
        }
        if (r == 0 || r == -2) return true;
        if (msleft(end) == 0) return false;
    }
    return true;
}

bool srvconn::hasbytes() const {
    pollfd pf{fd_, POLLIN, 0};
    return hasline() || (fd_ >= 0 && poll(&pf, 1, 0) > 0);
}

void srvconn::silence(int ms) {
    // Nothing is read; the wait ends early only when the client closes or resets.
    if (fd_ < 0) return;
    auto end = after(ms);
    for (int left = ms; left > 0; left = msleft(end)) {
        pollfd pf{fd_, POLLRDHUP, 0};
        if (poll(&pf, 1, left) > 0 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
}

void srvconn::readsome(std::size_t n, int ms) {
    if (fd_ < 0) return;
    pollfd pf{fd_, POLLIN, 0};
    if (poll(&pf, 1, ms) <= 0) return;
    std::string got(n, '\0');
    ssize_t r = recv(fd_, got.data(), n, 0);
    if (r <= 0) return;
    got.resize(static_cast<std::size_t>(r));
    keep(got);
    pending_ += got;
}

void srvconn::close() {
    if (fd_ < 0) return;
    // FIN first; then take what the client still sends for a moment, since closing a socket
    // with unread input would send RST instead.
    shutdown(fd_, SHUT_WR);
    auto end = after(closedrainms);
    for (;;) {
        std::string got;
        int r = readwait(fd_, got, msleft(end));
        if (r > 0) {
            keep(got);
            continue;
        }
        if (r != -1 || msleft(end) == 0) break;
    }
    ::close(fd_);
    fd_ = -1;
}

void srvconn::reset() {
    if (fd_ < 0) return;
    linger lg{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd_);
    fd_ = -1;
}

// ---- the server ----

scriptsrv::scriptsrv(script s, bool v6, int wantport) : s_(std::move(s)), v6_(v6) {
    lfd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd_ < 0) {
        std::perror("socket");
        return;
    }
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        setsockopt(lfd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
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
    auto* at = reinterpret_cast<sockaddr*>(&ss);
    auto setport = [&](int port) {
        auto p = htons(static_cast<std::uint16_t>(port));
        if (v6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = p;
        else reinterpret_cast<sockaddr_in*>(&ss)->sin_port = p;
    };
    // A wanted port that is taken leaves the socket unbound: then any free port.
    bool wanted = false;
    if (wantport > 0) {
        setport(wantport);
        wanted = bind(lfd_, at, len) == 0;
        if (!wanted) setport(0);
    }
    if ((!wanted && bind(lfd_, at, len) != 0) || listen(lfd_, backlog) != 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        std::perror("scriptsrv bind/listen");
        return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (pipe2(stopfd_, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return;
    }
    acceptor_ = std::thread([this] { acceptloop(); });
    // The acceptor thread is left only once it waits in poll(): a test that forks right after
    // (a death test) must not copy a thread that is still starting up and may hold the
    // allocator's locks, which would hang the child at its exit.
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::seconds(10), [this] { return waiting_; });
}

void scriptsrv::acceptloop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        waiting_ = true;
    }
    cv_.notify_all();
    for (;;) {
        pollfd pf[2] = {{lfd_, POLLIN, 0}, {stopfd_[0], POLLIN, 0}};
        if (poll(pf, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (pf[1].revents) return;
        if (!(pf[0].revents & POLLIN)) continue;
        // Accepting under the lock lets done() see a connection either waiting or counted.
        std::unique_lock<std::mutex> g(mu_);
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++conns_;
        cv_.notify_all();
        g.unlock();
        threads_.emplace_back([this, fd] {
            {
                srvconn c(fd, &log_, &mu_, &reads_);
                s_(c);
            }
            std::lock_guard<std::mutex> lk(mu_);
            ++finished_;
            cv_.notify_all();
        });
    }
}

scriptsrv::~scriptsrv() {
    if (acceptor_.joinable()) {
        (void)!write(stopfd_[1], "x", 1);
        acceptor_.join();
    }
    for (auto& t : threads_) t.join();
    for (int fd : {lfd_, stopfd_[0], stopfd_[1]})
        if (fd >= 0) ::close(fd);
}

std::string scriptsrv::hostport() const { return (v6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }

std::string scriptsrv::received() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

std::vector<std::string> scriptsrv::reads() {
    std::lock_guard<std::mutex> g(mu_);
    return reads_;
}

int scriptsrv::connections() {
    std::lock_guard<std::mutex> g(mu_);
    return conns_;
}

bool scriptsrv::done(int ms) {
    auto end = after(ms);
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        pollfd pf{lfd_, POLLIN, 0};
        bool waiting = lfd_ >= 0 && poll(&pf, 1, 0) > 0;
        if (!waiting && finished_ == conns_) return true;
        int left = msleft(end);
        if (left == 0) return false;
        // Both an accept and the end of a script notify.
        cv_.wait_for(g, std::chrono::milliseconds(left));
    }
}

int closedport(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}
