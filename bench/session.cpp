// SPDX-License-Identifier: MIT
// How fast lines come through waitline/recvline from a loopback peer, how fast sendtext gets
// them out, and what a wait on a silent server costs in CPU (of the calling thread alone). Run
// by hand: bench_session.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "netsession.h"
#include "scriptsrv.h"
#include "sockio.h"

namespace {

constexpr int lines = 2000000;       // lines of a receiving run
constexpr std::size_t linelen = 76;  // a typical mail line, without CR LF
constexpr int blocklines = 800;      // lines the peer writes at a time
constexpr int silentsecs = 3;        // the silent wait measured

netsess sess;  // the one session, as a run holds it

double cpusecs() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);  // the session alone, not the peer's thread
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool connect(const scriptsrv& srv) {
    if (netopen(sess, srv.hostport().c_str(), 110) != netopenres::started ||
        waitopen(sess, 5) != netres::ok || waitline(sess, 5) != netres::ok) {
        std::printf("no connection: %s\n", neterror(sess));
        return false;
    }
    char line[linebufsize];
    recvline(sess, line);
    return true;
}

void receiving() {
    std::string block;
    for (int i = 0; i < blocklines; ++i) block += std::string(linelen, 'a' + i % 26) + "\r\n";
    scriptsrv srv([&](srvconn& c) {
        c.send("+OK ready\r\n");
        for (int i = 0; i < lines / blocklines; ++i) c.send(block);
        c.send(".\r\n");
        c.line(30000);
    });
    if (!connect(srv)) return;
    char line[linebufsize];
    long got = 0;
    std::size_t bytes = 0;
    double cpu0 = cpusecs();
    std::int64_t t0 = nowms();
    for (;;) {
        if (waitline(sess, 30) != netres::ok) {
            std::printf("receiving: wait failed after %ld lines\n", got);
            return;
        }
        std::size_t n = recvline(sess, line);
        if (n == 1 && line[0] == '.') break;
        ++got;
        bytes += n + 2;
    }
    double secs = static_cast<double>(nowms() - t0) / 1000.0;
    double cpu = cpusecs() - cpu0;
    sendline(sess, "QUIT");
    netclose(sess);
    std::printf(
        "receiving: %ld lines of %zu characters in %.3f s (%.3f s CPU): %.2f M lines/s, "
        "%.0f MiB/s\n",
        got, linelen, secs, cpu, static_cast<double>(got) / secs / 1e6,
        static_cast<double>(bytes) / secs / 1048576.0);
}

void sending() {
    scriptsrv srv([](srvconn& c) {
        c.send("+OK ready\r\n");
        c.waiteof(60000);
    });
    if (!connect(srv)) return;
    const std::string text(linelen, 's');
    double cpu0 = cpusecs();
    std::int64_t t0 = nowms();
    for (int i = 0; i < lines; ++i) sendtext(sess, text);
    netclose(sess);
    waitclose(sess, 30);
    double secs = static_cast<double>(nowms() - t0) / 1000.0;
    std::printf("sending: %d lines of %zu characters in %.3f s (%.3f s CPU): %.2f M lines/s\n", lines,
                linelen, secs, cpusecs() - cpu0, static_cast<double>(lines) / secs / 1e6);
}

void silentwait() {
    scriptsrv srv([](srvconn& c) {
        c.send("+OK ready\r\n");
        c.silence((silentsecs + 2) * 1000);
    });
    if (!connect(srv)) return;
    double cpu0 = cpusecs();
    std::int64_t t0 = nowms();
    int r = static_cast<int>(waitline(sess, silentsecs));
    double secs = static_cast<double>(nowms() - t0) / 1000.0;
    std::printf("silent wait: waitline(%d) gave netres %d after %.3f s using %.6f s CPU\n", silentsecs, r,
                secs, cpusecs() - cpu0);
    netstop(sess);
}

}  // namespace

int main() {
    char dir[] = "/tmp/qmbenchXXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("WATTCP.CFG", dir, 1);  // no settings file there: the defaults
    if (netstart(sess) != netstartres::ok) return 1;
    receiving();
    sending();
    silentwait();
    rmdir(dir);
    return 0;
}
