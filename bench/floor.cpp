// SPDX-License-Identifier: MIT
// The floor: the least a client can do to empty a POP3 mailbox into the files mailget makes, the
// figure that mailget's benchmarks are measured against. It logs in with USER and PASS sent
// together with STAT, sends the RETR commands ahead (the whole mailbox, up to floorwindow
// unanswered), reads in large reads and looks only for each reply's line end and each message's
// terminating ".", writes each message's bytes as they come to a temporary file ".NAME.tmp"
// (its writeback started) and hands it to a second thread that flushes it (fsync), closes it
// and names it NAME.POP without replacing a file, one file at a time; once every file is named
// and the directory flushed it sends every DELE and QUIT. Nothing is shown, checked or
// journaled: the dot-stuffing stays in the files, and a failure ends the program with a line on
// standard error and exit 1.
//
//   bench_floor HOST PORT USER DIR [CAFILE]   (the password on the first line of standard input)
//
// With CAFILE the connection is TLS from the first byte, the server's certificate checked against
// CAFILE and HOST (an address or a name).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t floorbuf = 1u << 20;       // one read takes what the socket holds, up to 1 MiB
constexpr int floorwindow = 1024;                // commands unanswered at most (11 KB of RETR lines)
constexpr std::size_t maxline = 4096;            // a reply line longer than this is a broken server
constexpr std::string_view bodyend = "\n.\r\n";  // after the last line's LF
// The disk's writeback is started after each MiB and at a message's end, as mailget does, so that
// the flush has little left to wait for.
constexpr off_t floorstep = 1 << 20;
// Files waiting for their flush, each open meanwhile: at most as many as mailget holds.
constexpr std::size_t floorheld = 200;

enum class got { ok, lost, refused };

// The connection, plain or TLS.
struct floorconn {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
};

[[noreturn]] void fail(std::string_view what) {
    std::fprintf(stderr, "bench_floor: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

long readsome(floorconn& c, char* at, std::size_t room) {
    if (!c.ssl) {
        for (;;) {
            ssize_t n = read(c.fd, at, room);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    // Whole records: one SSL_read gives at most a record; what the read-ahead buffer holds besides
    // is taken in the same call.
    std::size_t have = 0;
    do {
        int n = SSL_read(c.ssl, at + have, static_cast<int>(std::min<std::size_t>(room - have, 1u << 30)));
        if (n <= 0) return have ? static_cast<long>(have) : -1;
        have += static_cast<std::size_t>(n);
    } while (have < room && SSL_has_pending(c.ssl));
    return static_cast<long>(have);
}

void sendall(floorconn& c, std::string_view bytes) {
    while (!bytes.empty()) {
        long n = c.ssl ? SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size()))
                       : write(c.fd, bytes.data(), bytes.size());
        if (n < 0 && !c.ssl && errno == EINTR) continue;
        if (n <= 0) fail("the connection was lost while sending");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The receive buffer: bytes [pos, have) are not taken yet.
struct floorin {
    floorconn& c;
    std::vector<char> buf = std::vector<char>(floorbuf);
    std::size_t pos = 0, have = 0;

    // Moves the bytes from keep on (keep <= pos: a few bytes at most in a body) to the front,
    // keep becoming 0, and reads once more.
    bool more(std::size_t& keep) {
        if (keep > 0) {
            std::memmove(buf.data(), buf.data() + keep, have - keep);
            have -= keep;
            pos -= keep;
            keep = 0;
        }
        if (have == buf.size()) return false;
        long n = readsome(c, buf.data() + have, buf.size() - have);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
        return true;
    }
};

// One reply line, without its CR LF; ok when it begins with "+OK".
got replyline(floorin& in, std::string_view& line) {
    std::size_t from = in.pos;
    for (;;) {
        std::string_view rest(in.buf.data() + from, in.have - from);
        std::size_t lf = rest.find('\n');
        if (lf != std::string_view::npos) {
            std::size_t end = from + lf + 1;
            line = std::string_view(in.buf.data() + in.pos, end - in.pos);
            in.pos = end;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
            return line.starts_with("+OK") ? got::ok : got::refused;
        }
        if (in.have - in.pos > maxline) return got::lost;
        std::size_t seen = in.have - in.pos;
        std::size_t keep = in.pos;
        if (!in.more(keep)) return got::lost;
        from = in.pos + seen;
    }
}

// A message's body after its "+OK" line, up to and without the terminating ".", written to fd as
// it comes. The LF that ended the status line is at in.pos - 1, so that an empty body's "." is
// found like any other.
got body(floorin& in, int fd) {
    std::size_t from = in.pos - 1;  // where the terminator may begin
    off_t written = 0, handed = 0;
    for (;;) {
        std::string_view rest(in.buf.data() + from, in.have - from);
        std::size_t at = rest.find(bodyend);
        // Without the terminator, everything before its last possible start is the message's.
        std::size_t stop = at != std::string_view::npos
                               ? from + at + 1
                               : std::max(from, in.have - std::min(in.have, bodyend.size() - 1));
        if (stop > in.pos) {
            std::size_t left = stop - in.pos;
            const char* p = in.buf.data() + in.pos;
            while (left > 0) {
                ssize_t n = write(fd, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) fail("a message file cannot be written");
                p += n;
                left -= static_cast<std::size_t>(n);
                written += n;
            }
            if (written - handed >= floorstep || (at != std::string_view::npos && written > handed)) {
                sync_file_range(fd, handed, written - handed, SYNC_FILE_RANGE_WRITE);
                handed = written;
            }
            in.pos = stop;
        }
        if (at != std::string_view::npos) {
            in.pos = from + at + bodyend.size();
            return got::ok;
        }
        from = stop;
        if (!in.more(from)) return got::lost;
    }
}

// The files waiting for their flush and name, and the thread that flushes and names them in turn.
struct sealer {
    struct held {
        int fd;
        unsigned name;
    };
    int dir = -1;
    std::mutex mu;
    std::condition_variable cv;    // a file queued, or the end
    std::condition_variable room;  // a file taken from the queue
    std::deque<held> queue;
    bool closing = false;
    bool failed = false;
    int sealed = 0;
    std::thread thread;

    static std::string tmpname(unsigned n) {
        char b[24];
        std::snprintf(b, sizeof b, ".%08x.POP.tmp", n);
        return b;
    }

    void seal(held h) {
        std::string tmp = tmpname(h.name);
        bool ok = fsync(h.fd) == 0;
        ok = close(h.fd) == 0 && ok;
        for (unsigned n = h.name; ok; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "%08x.POP", n);
            if (renameat2(dir, tmp.c_str(), dir, name, RENAME_NOREPLACE) == 0) break;
            ok = errno == EEXIST;
        }
        std::lock_guard<std::mutex> l(mu);
        if (ok) ++sealed;
        else failed = true;
    }

    void run() {
        std::unique_lock<std::mutex> l(mu);
        for (;;) {
            cv.wait(l, [&] { return closing || !queue.empty(); });
            if (queue.empty()) return;
            held h = queue.front();
            queue.pop_front();
            room.notify_one();
            l.unlock();
            seal(h);
            l.lock();
        }
    }

    // Queues a file for its flush, waiting while floorheld others wait.
    void hand(held h) {
        std::unique_lock<std::mutex> l(mu);
        room.wait(l, [&] { return queue.size() < floorheld; });
        queue.push_back(h);
        cv.notify_one();
    }

    // Waits until every file handed is named; false when one failed.
    bool finish() {
        {
            std::lock_guard<std::mutex> l(mu);
            closing = true;
            cv.notify_one();
        }
        thread.join();
        return !failed;
    }
};

floorconn connectto(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    if (getaddrinfo(host, port, &hints, &ai) != 0 || !ai) fail("the host is not known");
    floorconn c;
    c.fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0 || connect(c.fd, ai->ai_addr, ai->ai_addrlen) != 0) fail("the server cannot be reached");
    freeaddrinfo(ai);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
}

void starttls(floorconn& c, const char* host, const char* cafile) {
    SSL_CTX* ctx = c.ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_locations(ctx, cafile, nullptr) != 1) fail("the CA file cannot be read");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 256 * 1024);
    c.ssl = SSL_new(ctx);
    X509_VERIFY_PARAM* vp = SSL_get0_param(c.ssl);
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1)
        X509_VERIFY_PARAM_set1_ip_asc(vp, host);
    else {
        X509_VERIFY_PARAM_set1_host(vp, host, 0);
        SSL_set_tlsext_host_name(c.ssl, host);
    }
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_connect(c.ssl) != 1) fail("the TLS handshake failed");
}

// Sends "VERB n" for n = 1 to count, at most floorwindow unanswered, the last followed by tail;
// take(n) reads the reply to the n-th.
template <class F>
void pipeline(floorconn& c, int count, std::string_view verb, std::string_view tail, F take) {
    int sent = 0, done = 0;
    std::string out;
    while (done < count) {
        if (sent < count && sent - done <= floorwindow / 2) {
            out.clear();
            for (int upto = std::min(count, done + floorwindow); sent < upto;) {
                out += verb;
                out += ' ';
                out += std::to_string(++sent);
                out += "\r\n";
            }
            if (sent == count) out += tail;
            sendall(c, out);
        }
        take(++done);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) fail("usage: bench_floor HOST PORT USER DIR [CAFILE] <password");
    std::string pass;
    if (!std::getline(std::cin, pass)) fail("no password on standard input");
    int dir = open(argv[4], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail("the directory cannot be opened");

    floorconn c = connectto(argv[1], argv[2]);
    if (argc == 6) starttls(c, argv[1], argv[5]);
    floorin in{c};
    std::string_view line;
    if (replyline(in, line) != got::ok) fail("no greeting");
    sendall(c, "USER " + std::string(argv[3]) + "\r\nPASS " + pass + "\r\nSTAT\r\n");
    for (const char* what : {"USER", "PASS", "STAT"})
        if (replyline(in, line) != got::ok) fail(std::string(what) + " refused: " + std::string(line));
    int count = std::atoi(std::string(line.substr(3)).c_str());

    sealer s;
    s.dir = dir;
    s.thread = std::thread([&s] { s.run(); });
    std::mt19937 draw(std::random_device{}());
    unsigned next = static_cast<unsigned>(draw());
    pipeline(c, count, "RETR", "", [&](int) {
        if (replyline(in, line) != got::ok) fail("RETR refused: " + std::string(line));
        unsigned name = next++;
        int fd = openat(dir, sealer::tmpname(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) fail("a message file cannot be created");
        if (body(in, fd) != got::ok) fail("the connection was lost in a message");
        s.hand({fd, name});
    });
    if (!s.finish() || s.sealed != count) fail("a message file cannot be flushed or named");
    if (fsync(dir) != 0) fail("the directory cannot be flushed");

    pipeline(c, count, "DELE", "QUIT\r\n", [&](int) {
        if (replyline(in, line) != got::ok) fail("DELE refused: " + std::string(line));
    });
    if (count == 0) sendall(c, "QUIT\r\n");
    if (replyline(in, line) != got::ok) fail("QUIT refused");
    if (c.ssl) {
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
        SSL_CTX_free(c.ctx);
    }
    close(c.fd);
    return 0;
}
