// SPDX-License-Identifier: MIT
// A TCP proxy on loopback that puts a fixed delay on each direction, in front of a real or scripted
// server: a slow network for tests and benchmarks. It counts the round trips a client waited for,
// keeps the bytes seen each way, and can stop forwarding at a point the test names.
//
// Every chunk read from one side is written to the other side once the delay has passed since it
// was read; chunks behind it keep arriving meanwhile, so the delay costs latency, not throughput
// (up to queuelimit bytes in flight each way). Byte order is kept; an end of input (FIN, or a reset)
// is passed on as FIN after the data before it, delayed like it. One thread serves every connection
// with poll and the chunks' due times; nothing spins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

enum class way { up, down };  // up: client to server; down: server to client

// A hold point. Once the count-th occurrence of pattern (counted in each connection, in the bytes
// that arrive after hold() was called) has gone through in direction look, direction stop forwards
// offset more bytes and then nothing, not even the end of input, until release() or drop().
// The offset counts from the end of the match when stop is look; otherwise from the first byte
// that arrives in stop after the match was forwarded (with stop down and look up: the reply to
// the command that held the match). Only the first connection to reach the point is held.
// Without a pattern (for TLS, where none can be seen), the next connection accepted forwards
// offset bytes in stop from its start, then holds.
//   "after the 2nd DELE, send nothing more to the server": {way::up, "DELE", 2, way::up, 0}
//   "half of the 8000-byte reply to the 1st RETR, then stop": {way::up, "RETR", 1, way::down, 4000}
//   "the first 3000 bytes to the client, then stop": {way::down, "", 0, way::down, 3000}
struct holdpoint {
    way look = way::up;
    std::string pattern;
    int count = 1;
    way stop = way::up;
    std::size_t offset = 0;
};

// What one connection carried.
struct proxied {
    std::string up;                        // the bytes the client sent (the first keep of them)
    std::string down;                      // the bytes the server sent (the first keep of them)
    std::uint64_t upin = 0, downin = 0;    // bytes read from the client, from the server
    std::uint64_t upout = 0, downout = 0;  // bytes forwarded to the server, to the client
    // Round trips the client waited for: the times it sent after the proxy had forwarded it some of
    // the server's bytes since it last sent (or since the connection was opened). Each read from
    // the client is one "send". The client's first command after the greeting is one turn; three
    // commands in one write are one; a client that sends the next command before any reply to the
    // last has been forwarded to it gains no turn for it.
    int turns = 0;
    bool open = true;  // the proxy still holds both sockets (both ends passed on closes them)
};

class delayproxy {
public:
    static constexpr std::size_t keepall = 64u << 20;     // bytes kept each way per connection by default
    static constexpr std::size_t queuelimit = 16u << 20;  // in flight each way: 640 MiB/s at 25 ms

    // Listens on a free port of 127.0.0.1 and forwards each connection to 127.0.0.1:target, with
    // delayms on each direction (0: none). keep bounds the bytes of each direction that conns()
    // shows (0 for long benchmarks); the counts cover everything.
    delayproxy(int target, int delayms, std::size_t keep = keepall);
    ~delayproxy();  // closes every connection at once
    delayproxy(const delayproxy&) = delete;
    delayproxy& operator=(const delayproxy&) = delete;

    int port() const { return port_; }  // 0 when it could not listen
    std::string hostport() const;       // "127.0.0.1:PORT"

    std::vector<proxied> conns();  // every connection so far, in the order they were accepted
    int turns();                   // over all connections

    // Arms a hold; one at a time: a new one first releases the one before.
    void hold(const holdpoint& h);
    // Waits until the armed hold is reached: everything up to its point forwarded; false after ms.
    [[nodiscard]] bool waithold(int ms);
    void release();  // forwards what was held and goes on as before; the hold is gone
    void drop();     // closes both sides of the held connection at once; what was held is lost
    // Waits until every connection so far has been closed; false after ms.
    [[nodiscard]] bool done(int ms);

private:
    struct conn;
    void run();
    void wake();
    void accept1();
    void flush(conn& c, int d);
    void arrive(conn& c, int d, std::string bytes);
    void closeconn(conn& c);
    bool reached();

    int target_;
    int delayms_;
    std::size_t keep_;
    int port_ = 0;
    int lfd_ = -1;
    int wakefd_ = -1;
    bool stop_ = false;
    std::mutex mu_;
    std::condition_variable cv_;  // a hold reached, a connection closed
    std::vector<std::unique_ptr<conn>> conns_;
    holdpoint hold_;
    bool armed_ = false;
    conn* held_ = nullptr;  // the connection that reached the hold's match
    std::thread thread_;
};
