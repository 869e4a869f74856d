// SPDX-License-Identifier: MIT
// The delaying proxy: one thread, ppoll over every socket and the earliest due time of the queued
// chunks; the state is shared with the test's thread under one mutex, taken outside ppoll only.
#include "delayproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>

namespace {

using clk = std::chrono::steady_clock;

constexpr std::size_t readchunk = 65536;  // one read from a socket
constexpr int readsperwake = 4;           // reads of one socket before the others get their turn
constexpr int backlog = 16;               // more clients than any test opens at once
constexpr int droplimitms = 5000;         // the proxy thread closes a dropped connection in far less
constexpr std::uint64_t nolimit = std::numeric_limits<std::uint64_t>::max();

struct chunk {
    std::string bytes;
    clk::time_point due;
};

int setnodelay(int fd) {
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One direction of a connection: from fd[d] to fd[1 - d] (0 the client, 1 the server).
struct dirstate {
    std::deque<chunk> q;
    std::size_t headoff = 0;  // bytes of q.front() already written
    std::size_t queued = 0;   // bytes read and not yet written
    std::uint64_t in = 0, out = 0;
    bool eof = false;  // the source has ended; passed on at eofdue, once q is empty
    clk::time_point eofdue;
    bool shut = false;                // the end has been passed on
    bool dead = false;                // the destination is gone: what comes is counted and thrown away
    std::uint64_t limit = nolimit;    // the hold: no byte past this stream offset
    std::uint64_t trigger = nolimit;  // forwarding up to here sets the other direction's limit
    int found = 0;                    // occurrences of the hold's pattern so far
    std::uint64_t lastend = 0;        // where the last one ended
    std::string tail;                 // the last bytes, for a match across two reads
    std::string seen;
};

}  // namespace

struct delayproxy::conn {
    int fd[2] = {-1, -1};
    dirstate dir[2];  // [0] up, [1] down
    int turns = 0;
    bool answered = false;  // server bytes forwarded to the client since it last sent
    bool open = true;
    bool dropping = false;
};

delayproxy::delayproxy(int target, int delayms, std::size_t keep)
    : target_(target), delayms_(delayms), keep_(keep) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd_ < 0 || wakefd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(lfd_, backlog) != 0 || getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("delayproxy listen");
        return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

delayproxy::~delayproxy() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& c : conns_) closeconn(*c);
    for (int fd : {lfd_, wakefd_})
        if (fd >= 0) close(fd);
}

std::string delayproxy::hostport() const { return "127.0.0.1:" + std::to_string(port_); }

void delayproxy::wake() {
    std::uint64_t one = 1;
    (void)!write(wakefd_, &one, sizeof one);
}

std::vector<proxied> delayproxy::conns() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<proxied> out;
    for (const auto& c : conns_)
        out.push_back({c->dir[0].seen, c->dir[1].seen, c->dir[0].in, c->dir[1].in, c->dir[0].out,
                       c->dir[1].out, c->turns, c->open});
    return out;
}

int delayproxy::turns() {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& c : conns_) n += c->turns;
    return n;
}

// ---- holds ----

void delayproxy::hold(const holdpoint& h) {
    release();
    std::lock_guard<std::mutex> g(mu_);
    hold_ = h;
    hold_.count = std::max(h.count, 1);
    for (auto& c : conns_)
        for (dirstate& s : c->dir) {
            s.found = 0;
            s.lastend = s.in;
            s.tail.clear();
        }
    armed_ = true;
}

bool delayproxy::reached() {
    if (!armed_ || !held_) return false;
    const dirstate& s = held_->dir[static_cast<int>(hold_.stop)];
    return s.limit != nolimit && s.out >= s.limit;
}

bool delayproxy::waithold(int ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return reached(); });
}

void delayproxy::release() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (held_)
            for (dirstate& s : held_->dir) s.limit = s.trigger = nolimit;
        armed_ = false;
        held_ = nullptr;
    }
    wake();
}

void delayproxy::drop() {
    std::unique_lock<std::mutex> g(mu_);
    conn* c = held_;
    armed_ = false;
    held_ = nullptr;
    if (!c || !c->open) return;
    c->dropping = true;
    wake();
    cv_.wait_for(g, std::chrono::milliseconds(droplimitms), [c] { return !c->open; });
}

bool delayproxy::done(int ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] {
        pollfd pf{lfd_, POLLIN, 0};
        bool waiting = lfd_ >= 0 && poll(&pf, 1, 0) > 0;
        return !waiting && std::none_of(conns_.begin(), conns_.end(), [](const auto& c) { return c->open; });
    });
}

// ---- the proxy thread (mu_ held) ----

void delayproxy::closeconn(conn& c) {
    for (int& fd : c.fd)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    for (dirstate& s : c.dir) {
        s.q.clear();
        s.queued = 0;
    }
    c.open = false;
    cv_.notify_all();
}

void delayproxy::accept1() {
    int cfd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd < 0) return;
    auto c = std::make_unique<conn>();
    c->fd[0] = cfd;
    int sfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connect is answered at once; a refused one closes the client's connection.
    if (sfd >= 0 && connect(sfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        c->fd[1] = sfd;
        fcntl(sfd, F_SETFL, fcntl(sfd, F_GETFL) | O_NONBLOCK);
        setnodelay(cfd);
        setnodelay(sfd);
    } else {
        if (sfd >= 0) close(sfd);
        closeconn(*c);
    }
    if (armed_ && !held_ && hold_.pattern.empty() && c->open) {
        held_ = c.get();
        c->dir[static_cast<int>(hold_.stop)].limit = hold_.offset;
    }
    conns_.push_back(std::move(c));
}

void delayproxy::arrive(conn& c, int d, std::string bytes) {
    dirstate& s = c.dir[d];
    const std::uint64_t base = s.in;
    s.in += bytes.size();
    if (s.seen.size() < keep_) s.seen.append(bytes, 0, std::min(bytes.size(), keep_ - s.seen.size()));
    if (d == 0 && c.answered) {
        ++c.turns;
        c.answered = false;
    }
    if (armed_ && !held_ && !hold_.pattern.empty() && static_cast<int>(hold_.look) == d) {
        const std::string& pat = hold_.pattern;
        std::string hay = s.tail + bytes;
        const std::uint64_t hbase = base - s.tail.size();
        for (std::size_t at = hay.find(pat); at != std::string::npos; at = hay.find(pat, at + 1)) {
            if (hbase + at < s.lastend) continue;  // overlaps the occurrence before
            s.lastend = hbase + at + pat.size();
            if (++s.found < hold_.count) continue;
            held_ = &c;
            if (hold_.stop == hold_.look) s.limit = s.lastend + hold_.offset;
            else s.trigger = s.lastend;
            break;
        }
        s.tail = hay.substr(hay.size() - std::min(hay.size(), pat.size() - 1));
    }
    if (s.dead) return;
    s.queued += bytes.size();
    s.q.push_back({std::move(bytes), clk::now() + std::chrono::milliseconds(delayms_)});
}

void delayproxy::flush(conn& c, int d) {
    dirstate& s = c.dir[d];
    const int dst = c.fd[1 - d];
    const auto now = clk::now();
    while (!s.dead && !s.q.empty() && s.q.front().due <= now && s.out < s.limit) {
        chunk& f = s.q.front();
        std::size_t n = f.bytes.size() - s.headoff;
        if (s.limit != nolimit) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.limit - s.out));
        ssize_t w = send(dst, f.bytes.data() + s.headoff, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno != EAGAIN && errno != EINTR)
                s.dead = true;  // the other side is gone: nothing more reaches it
            break;
        }
        s.out += static_cast<std::uint64_t>(w);
        s.queued -= static_cast<std::size_t>(w);
        s.headoff += static_cast<std::size_t>(w);
        if (s.headoff == f.bytes.size()) {
            s.q.pop_front();
            s.headoff = 0;
        }
        if (d == 1 && w > 0) c.answered = true;
        if (s.trigger != nolimit && s.out >= s.trigger) {
            dirstate& o = c.dir[1 - d];
            o.limit = o.in + hold_.offset;
            s.trigger = nolimit;
        }
    }
    if (s.dead) {
        s.q.clear();
        s.queued = 0;
    }
    if (!s.shut && s.eof && s.q.empty() && s.eofdue <= now && (s.dead || s.out < s.limit)) {
        shutdown(dst, SHUT_WR);
        s.shut = true;
    }
}

void delayproxy::run() {
    std::unique_lock<std::mutex> g(mu_);
    std::vector<pollfd> pfs;
    std::vector<conn*> owner;  // of pfs[i], from index 2 on
    std::string buf;
    for (;;) {
        if (stop_) return;
        const auto now = clk::now();
        auto next = clk::time_point::max();
        pfs.assign({{lfd_, POLLIN, 0}, {wakefd_, POLLIN, 0}});
        owner.assign(2, nullptr);
        for (auto& cp : conns_) {
            conn& c = *cp;
            if (c.open && c.dropping) closeconn(c);
            if (!c.open) continue;
            flush(c, 0);
            flush(c, 1);
            if ((c.dir[0].shut || c.dir[0].dead) && (c.dir[1].shut || c.dir[1].dead)) {
                closeconn(c);
                continue;
            }
            short ev[2] = {0, 0};
            for (int d = 0; d < 2; ++d) {
                const dirstate& s = c.dir[d];
                if (!s.eof && s.queued < queuelimit) ev[d] |= POLLIN;
                if (!s.q.empty() && !s.dead && s.out < s.limit) {
                    if (s.q.front().due <= now) ev[1 - d] |= POLLOUT;
                    else next = std::min(next, s.q.front().due);
                } else if (s.q.empty() && s.eof && !s.shut && s.out < s.limit) {
                    next = std::min(next, s.eofdue);
                }
            }
            // A socket that is asked for nothing is left out: a hung-up one would wake us for ever.
            for (int k = 0; k < 2; ++k)
                if (ev[k]) {
                    pfs.push_back({c.fd[k], ev[k], 0});
                    owner.push_back(&c);
                }
        }
        if (reached()) cv_.notify_all();

        timespec ts{};
        timespec* tp = nullptr;
        if (next != clk::time_point::max()) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - clk::now()).count();
            ns = std::max<long long>(ns, 0);
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            tp = &ts;
        }
        g.unlock();
        int n = ppoll(pfs.data(), pfs.size(), tp, nullptr);
        g.lock();
        if (n <= 0) continue;
        if (pfs[1].revents) {
            std::uint64_t v;
            (void)!read(wakefd_, &v, sizeof v);
        }
        if (pfs[0].revents & POLLIN) accept1();
        for (std::size_t i = 2; i < pfs.size(); ++i) {
            conn& c = *owner[i];
            if (!c.open || !(pfs[i].events & POLLIN) || !(pfs[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int d = pfs[i].fd == c.fd[0] ? 0 : 1;
            dirstate& s = c.dir[d];
            for (int r = 0; r < readsperwake && !s.eof && s.queued < queuelimit; ++r) {
                buf.resize(readchunk);
                ssize_t got = recv(pfs[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
                if (got <= 0) {  // the end, or a reset: both end the direction
                    s.eof = true;
                    s.eofdue = clk::now() + std::chrono::milliseconds(delayms_);
                    break;
                }
                // A short read gets a string of its own size; the read buffer is kept for the next.
                const auto len = static_cast<std::size_t>(got);
                if (len < readchunk / 4) {
                    arrive(c, d, buf.substr(0, len));
                } else {
                    buf.resize(len);
                    arrive(c, d, std::move(buf));
                    buf = std::string();
                }
            }
        }
    }
}
