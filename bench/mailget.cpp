// How fast mailget empties a mailbox of a private Dovecot on loopback, and how much memory it
// takes: 2000 messages of 4 KB, and one of 200 MB. Run by hand: bench_mailget [small|large].
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../tests/e2e/netcfg.h"
#include "ptyterm.h"
#include "realsrv.h"

namespace {

constexpr int runms = 600000;  // the longest a fetch may take before the bench gives up

// A message of about size bytes in lines of 76 characters.
std::string message(std::size_t size, int n) {
    std::string m = "From: bench@test\nSubject: message " + std::to_string(n) + "\n\n";
    std::string line(75, 'a' + n % 26);
    line += '\n';
    m.reserve(size + line.size());
    while (m.size() < size) m += line;
    return m;
}

// The peak resident memory of a running process, in KiB.
long peakkib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == "VmHWM:") {
            in >> value;
            break;
        }
        std::getline(in, key);
    }
    return value;
}

bool bench(const char* title, int count, std::size_t size) {
    popserver srv;
    if (!srv.start("bench", "bench pass")) {
        std::printf("%s: the POP3 server did not start: %s\n", title, srv.error.c_str());
        return false;
    }
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        std::string m = message(size, i);
        total += m.size();
        srv.add(m);
    }
    tmptree tree;
    writestack(tree, "SOCKDELAY=30\n");
    tree.mkdir("in");
    cfgfields f;
    f.popacct = "bench@127.0.0.1:" + std::to_string(srv.port);
    f.poppass = "bench pass";
    f.popplace = tree.at("in");
    writepopcfg(tree, f);

    auto t0 = std::chrono::steady_clock::now();
    termrun t(progopts(tree, "mailget"));
    bool done = t.waitat(10, 19, "  DONE!!!", runms);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long peak = peakkib(t.pid());  // the run pauses after "DONE!!!": the process is still there
    int code = t.waitexit(5000);
    int files = 0;
    for (const std::string& n : tree.list("in"))
        if (n.size() == 12 && n.substr(8) == ".POP") ++files;
    if (!done || code != 0 || files != count || srv.remaining() != 0) {
        std::printf("%s: the fetch failed (exit %d, %d files, %d left)\n%s\n", title, code, files,
                    srv.remaining(), t.screen().c_str());
        return false;
    }
    double mib = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf("%-12s %8.2f s %10.1f msg/s %8.1f MiB/s   peak RSS %6.1f MB\n", title, secs,
                count / secs, mib / secs, static_cast<double>(peak) / 1024.0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!popserver::available()) {
        std::puts("dovecot is not available here");
        return 0;
    }
    bool small = argc < 2 || std::strcmp(argv[1], "small") == 0;
    bool large = argc < 2 || std::strcmp(argv[1], "large") == 0;
    bool ok = true;
    if (small) ok = bench("2000 x 4 KB", 2000, 4096) && ok;
    if (large) ok = bench("1 x 200 MB", 1, 200u * 1024 * 1024) && ok;
    return ok ? 0 : 1;
}
