// SPDX-License-Identifier: MIT
// A scripted server on loopback for one connection that can speak TLS: in the clear until the
// script starts TLS (after STLS or STARTTLS, or at once for TLS from the first byte). Every byte
// the client sent is kept in two parts, what came in the clear and what came inside TLS, so that
// a test can tell that nothing secret went out unencrypted.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "scriptside.h"
#include "testca.h"

struct ssl_st;
struct ssl_ctx_st;

// The server's side of the connection, as the script drives it. Every call is bounded in time.
class tlsside final : public scriptside {
public:
    // Sends bytes as they stand, inside TLS once it is on (one record per call, up to 16 KiB).
    void send(std::string_view bytes) override;
    // The next line the client sent, without CR LF; nullopt on close, failure or after ms.
    std::optional<std::string> line(int ms = 5000) override;
    bool hasline() const override { return pending_.find('\n') != std::string::npos; }
    bool hasbytes() const override;
    std::size_t taken() const override { return got_ - pending_.size(); }
    // The server's handshake with cert; false when the client did not complete it.
    bool starttls(const certfiles& cert) override;
    // Reads until the client closes or ms passes; true when it closed.
    bool waiteof(int ms = 5000) override;
    void silence(int ms) override;
    // The flood as the clear side has it, one record a chunk inside TLS.
    std::size_t flood(std::string_view chunk, std::size_t limit, int ms,
                      std::string_view until = {}) override;
    void close() override;  // close_notify inside TLS, then FIN
    // Reads at most n bytes of whatever comes (the start of a ClientHello), at most ms.
    void readsome(std::size_t n, int ms = 5000) override;
    bool secure() const override { return ssl_ != nullptr; }

    tlsside(int fd, std::string* clear, std::string* secret, std::mutex* mu);
    ~tlsside();
    tlsside(const tlsside&) = delete;
    tlsside& operator=(const tlsside&) = delete;

private:
    int rawread(char* buf, std::size_t n, int ms);  // >0 bytes, 0 end, -1 nothing or failure
    int fd_;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::string pending_;
    std::size_t got_ = 0;  // the bytes read, in the clear and inside TLS
    bool closed_ = false;  // close() has been called: the rest is the destructor's
    std::string* clear_;
    std::string* secret_;
    std::mutex* mu_;
};

class tlsscript {
public:
    using script = std::function<void(tlsside&)>;
    // Listens on 127.0.0.1 on a free port; the first connection runs s, any later one is refused.
    explicit tlsscript(script s);
    ~tlsscript();  // joins the thread (scripts end by themselves)
    tlsscript(const tlsscript&) = delete;
    tlsscript& operator=(const tlsscript&) = delete;

    int port() const { return port_; }
    std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string clear();        // what the client sent in the clear
    std::string secret();       // what it sent inside TLS, decrypted
    bool connected();           // a client came
    bool done(int ms = 10000);  // the script has ended; false after ms
    // Stops waiting for a client (one already in the listen queue is still taken) and waits for
    // the script's end.
    void stop();

private:
    void run();
    script s_;
    int lfd_ = -1;
    int port_ = 0;
    int stopfd_[2] = {-1, -1};
    std::mutex mu_;
    std::condition_variable cv_;  // signalled when the script ends
    std::string clear_, secret_;
    bool connected_ = false;
    bool waiting_ = false;  // the acceptor has started and waits for the client
    bool finished_ = false;
    std::thread thread_;
};
