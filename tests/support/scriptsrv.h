// SPDX-License-Identifier: MIT
// A scripted TCP server on loopback for tests: each accepted connection runs a script in a
// thread of its own, and every byte the client sent is kept for the test to compare.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scriptside.h"

class srvconn final : public scriptside {
public:
    // Sends bytes as they stand (the script adds its own CR LF).
    void send(std::string_view bytes) override;
    // The next line the client sent, without CR LF; nullopt on close or after ms milliseconds.
    std::optional<std::string> line(int ms = 5000) override;
    // True when the client's next line has come whole already: line() returns it at once. A
    // script that answers many commands sends its replies together once this is false.
    bool hasline() const override { return pending_.find('\n') != std::string::npos; }
    bool hasbytes() const override;
    std::size_t taken() const override { return got_.size() - pending_.size(); }
    // Reads until the client closes or ms passes; what it sent meanwhile is kept.
    bool waiteof(int ms = 5000) override;
    // Waits ms milliseconds reading nothing (silence).
    void silence(int ms) override;
    // Sends chunk again and again without pause while reading what the client sends, until limit
    // bytes have gone, ms have passed, the client has gone (a client that only closed its half
    // goes on being sent to unless until is given), or what it sent holds until (when given). The
    // bytes sent.
    std::size_t flood(std::string_view chunk, std::size_t limit, int ms,
                      std::string_view until = {}) override;
    void close() override;  // orderly close (FIN)
    // A connection in the clear only: no handshake, nothing is ever secure.
    bool starttls(const certfiles&) override { return false; }
    void readsome(std::size_t n, int ms) override;
    bool secure() const override { return false; }
    void reset();  // close with RST
    int fd() const { return fd_; }
    // Whether a read found the connection reset by the client (rather than closed in order).
    bool wasreset() const { return reset_; }
    // Every byte this connection received so far.
    const std::string& got() const { return got_; }

    explicit srvconn(int fd, std::string* log, std::mutex* mu, std::vector<std::string>* reads = nullptr)
        : fd_(fd), log_(log), mu_(mu), reads_(reads) {}
    ~srvconn();
    srvconn(const srvconn&) = delete;
    srvconn& operator=(const srvconn&) = delete;

private:
    void keep(const std::string& got);  // into the log, and as one read into reads
    int fd_;
    std::string pending_;
    std::string got_;
    bool reset_ = false;
    std::string* log_;
    std::mutex* mu_;
    std::vector<std::string>* reads_;
};

class scriptsrv {
public:
    using script = std::function<void(srvconn&)>;
    // Listens on 127.0.0.1 (or ::1 with v6) on a free port, or on wantport while that one is
    // free; each connection runs s.
    explicit scriptsrv(script s, bool v6 = false, int wantport = 0);
    ~scriptsrv();  // stops listening and joins the threads (scripts must end by themselves)
    int port() const { return port_; }
    std::string hostport() const;  // "127.0.0.1:PORT" (or "[::1]:PORT")
    // All bytes received over every connection so far, in order.
    std::string received();
    // The same, as each read from a socket got them: a client's write that came while the script
    // waited for it is one element, so a test can tell which commands went out together.
    std::vector<std::string> reads();
    int connections();
    // Waits until the scripts of all accepted connections have ended; false after ms.
    bool done(int ms = 10000);

private:
    void acceptloop();
    script s_;
    int lfd_ = -1;
    int port_ = 0;
    bool v6_;
    std::mutex mu_;
    std::condition_variable cv_;  // signalled when a script ends
    std::string log_;
    std::vector<std::string> reads_;
    int conns_ = 0;
    int finished_ = 0;
    bool waiting_ = false;  // the acceptor has started and waits for connections
    std::vector<std::thread> threads_;
    std::thread acceptor_;
    int stopfd_[2] = {-1, -1};
};

// A port on 127.0.0.1 where nothing listens (bound for a moment, then released), for a stream or,
// with SOCK_DGRAM, a datagram socket.
int closedport(int type = SOCK_STREAM);

// The command word of a line a client sent, in upper case: up to its first space or colon
// ("MAIL FROM:<...>" gives "MAIL").
inline std::string cmdword(const std::string& cmd) {
    std::string w;
    for (char c : cmd) {
        if (c == ' ' || c == ':') break;
        w += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return w;
}
