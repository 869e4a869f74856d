// SPDX-License-Identifier: MIT
// What the delaying proxy costs: the throughput of one large reply through it at a few delays, the
// CPU time it takes for that, and how close a round trip comes to twice the delay. Run by hand:
// bench_delayproxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "delayproxy.h"
#include "scriptsrv.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr std::size_t total = 256u << 20;  // bytes of the large reply
constexpr std::size_t block = 1u << 20;    // the server's writes
constexpr int delays[] = {0, 25, 50};      // milliseconds each way
constexpr int trips = 20;                  // round trips measured
constexpr int tripdelay = 25;

double cpusecs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);  // the proxy's thread, the server's and ours
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

void throughput(int delayms) {
    const std::string chunk(block, 'x');
    scriptsrv srv([&](srvconn& c) {
        for (std::size_t sent = 0; sent < total; sent += block) c.send(chunk);
        c.close();
    });
    delayproxy px(srv.port(), delayms, 0);
    int fd = dial(px.port());
    if (fd < 0) {
        std::printf("no connection\n");
        return;
    }
    std::vector<char> buf(block);
    std::size_t got = 0;
    double cpu0 = cpusecs();
    auto t0 = clk::now();
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) got += static_cast<std::size_t>(n);
    double secs = since(t0);
    double cpu = cpusecs() - cpu0;
    close(fd);
    std::printf("delay %2d ms: %zu MiB in %.3f s, %.0f MiB/s, CPU %.2f s (proxy, server and reader)\n",
                delayms, got >> 20, secs, static_cast<double>(got >> 20) / secs, cpu);
}

void roundtrips() {
    scriptsrv srv([](srvconn& c) {
        while (auto l = c.line()) c.send("+OK\r\n");
    });
    delayproxy px(srv.port(), tripdelay);
    int fd = dial(px.port());
    if (fd < 0) {
        std::printf("no connection\n");
        return;
    }
    char buf[64];
    auto t0 = clk::now();
    for (int i = 0; i < trips; ++i)
        if (write(fd, "NOOP\r\n", 6) != 6 || read(fd, buf, sizeof buf) <= 0) break;
    double each = since(t0) / trips * 1000;
    close(fd);
    std::printf("round trip at %d ms each way: %.2f ms (%.2f ms over twice the delay), %d turns counted\n",
                tripdelay, each, each - 2 * tripdelay, px.turns());
}

}  // namespace

int main() {
    for (int d : delays) throughput(d);
    roundtrips();
    return 0;
}
