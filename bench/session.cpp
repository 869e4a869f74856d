// SPDX-License-Identifier: MIT
// How fast lines come through waitline/recvline from a loopback peer, in the clear and over TLS
// in records of 4 and 16 KiB, how fast sendtext gets them out, and what a wait on a silent server
// costs in CPU (of the calling thread alone). Run by hand: bench_session.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "netsession.h"
#include "scriptsrv.h"
#include "sockio.h"
#include "testca.h"
#include "tlsscript.h"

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

// Reads lines up to the lone "." and tells how fast they came: title names the run.
void readlines(const char* title) {
    char line[linebufsize];
    long got = 0;
    std::size_t bytes = 0;
    double cpu0 = cpusecs();
    std::int64_t t0 = nowms();
    for (;;) {
        if (waitline(sess, 30) != netres::ok) {
            std::printf("%s: wait failed after %ld lines\n", title, got);
            return;
        }
        std::size_t n = recvline(sess, line);
        if (n == 1 && line[0] == '.') break;
        ++got;
        bytes += n + 2;
    }
    double secs = static_cast<double>(nowms() - t0) / 1000.0;
    double cpu = cpusecs() - cpu0;
    double mib = static_cast<double>(bytes) / 1048576.0;
    sendline(sess, "QUIT");
    netclose(sess);
    std::printf(
        "%s: %ld lines of %zu characters in %.3f s (%.3f s CPU, %.0f us a MiB): %.2f M lines/s, "
        "%.0f MiB/s\n",
        title, got, linelen, secs, cpu, cpu * 1e6 / mib, static_cast<double>(got) / secs / 1e6, mib / secs);
}

std::string block() {
    std::string b;
    for (int i = 0; i < blocklines; ++i) b += std::string(linelen, 'a' + i % 26) + "\r\n";
    return b;
}

void receiving() {
    const std::string lines800 = block();
    scriptsrv srv([&](srvconn& c) {
        c.send("+OK ready\r\n");
        for (int i = 0; i < lines / blocklines; ++i) c.send(lines800);
        c.send(".\r\n");
        c.line(30000);
    });
    if (!connect(srv)) return;
    readlines("receiving");
}

// The same lines over TLS from the first byte, the server's records record bytes long.
void receivingtls(std::size_t record) {
    const std::string lines800 = block();
    tlsscript srv([&](tlsside& c) {
        if (!c.starttls(testcerts().good)) return;
        c.send("+OK ready\r\n");
        std::string_view all = lines800;
        for (int i = 0; i < lines / blocklines; ++i)
            for (std::size_t at = 0; at < all.size(); at += record) c.send(all.substr(at, record));
        c.send(".\r\n");
        c.line(30000);
    });
    std::snprintf(sess.opt.cafile, sizeof sess.opt.cafile, "%s", testcerts().ca.cert.c_str());
    if (netopen(sess, srv.hostport().c_str(), 995) != netopenres::started ||
        waitopen(sess, 5) != netres::ok || nettls(sess, mailproto::pop3) != netres::ok ||
        waitline(sess, 5) != netres::ok) {
        std::printf("no TLS session: %s\n", neterror(sess));
        return;
    }
    char line[linebufsize];
    recvline(sess, line);
    const std::string title = "receiving over TLS, records of " + std::to_string(record) + " bytes";
    readlines(title.c_str());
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
    receivingtls(4096);
    receivingtls(16384);
    sending();
    silentwait();
    rmdir(dir);
    return 0;
}
