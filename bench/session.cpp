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

constexpr int lines = 2000000;          // lines of a receiving run
constexpr std::size_t linelen = 76;     // a typical mail line, without CR LF
constexpr int blocklines = 800;         // lines the peer writes at a time
constexpr int silentsecs = 3;           // the silent wait measured

void quiet(const char*) {}
void quietpause(int) {}

double cpusecs() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);  // the session alone, not the peer's thread
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool connect(const scriptsrv& srv) {
    if (!netopen(srv.hostport().c_str(), 110) || waitopen(5) != 0 || waitline(5) != 0) {
        std::printf("no connection: %s\n", neterror());
        return false;
    }
    char line[linebufsize];
    recvline(line);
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
        if (waitline(30) != 0) {
            std::printf("receiving: wait failed after %ld lines\n", got);
            return;
        }
        std::size_t n = recvline(line);
        if (n == 1 && line[0] == '.') break;
        ++got;
        bytes += n + 2;
    }
    double secs = static_cast<double>(nowms() - t0) / 1000.0;
    double cpu = cpusecs() - cpu0;
    sendline("QUIT");
    netclose();
    std::printf("receiving: %ld lines of %zu characters in %.3f s (%.3f s CPU): %.2f M lines/s, "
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
    for (int i = 0; i < lines; ++i) sendtext(text);
    netclose();
    waitclose(30);
    double secs = static_cast<double>(nowms() - t0) / 1000.0;
    std::printf("sending: %d lines of %zu characters in %.3f s (%.3f s CPU): %.2f M lines/s\n",
                lines, linelen, secs, cpusecs() - cpu0, static_cast<double>(lines) / secs / 1e6);
}

void silentwait() {
    scriptsrv srv([](srvconn& c) {
        c.send("+OK ready\r\n");
        c.silence((silentsecs + 2) * 1000);
    });
    if (!connect(srv)) return;
    double cpu0 = cpusecs();
    std::int64_t t0 = nowms();
    int r = waitline(silentsecs);
    double secs = static_cast<double>(nowms() - t0) / 1000.0;
    std::printf("silent wait: waitline(%d) gave %d after %.3f s using %.6f s CPU\n", silentsecs, r,
                secs, cpusecs() - cpu0);
    netstop();
}

}  // namespace

int main() {
    char dir[] = "/tmp/qmbenchXXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("WATTCP.CFG", dir, 1);  // no settings file there: the defaults
    netsetui({quiet, quiet, quiet, quiet, quietpause, nullptr});
    if (!netstart()) return 1;
    receiving();
    sending();
    silentwait();
    rmdir(dir);
    return 0;
}
