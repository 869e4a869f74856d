// How fast mailput delivers a queue to a private Postfix on loopback, and how much memory it
// takes: 200 files of 4 KB, and one of 200 MB. Run by hand: bench_mailput [small|large].
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "ptyterm.h"
#include "realsrv.h"

namespace {

constexpr int runms = 600000;   // the longest a delivery may take before the bench gives up
constexpr int rounds = 3;       // runs per workload; the median is reported

// A queued file of about size bytes: recipient, unused line, headers, lines of 76 characters.
void writequeued(const std::string& path, std::size_t size, int n) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::string head = "user" + std::to_string(n % 10) + "@bench.test\r\nx\r\nFrom: bench@client.test\r\n"
                       "Subject: message " + std::to_string(n) + "\r\n\r\n";
    std::fwrite(head.data(), 1, head.size(), f);
    std::string line(76, static_cast<char>('a' + n % 26));
    line += "\r\n";
    std::string block;
    while (block.size() < 64 * 1024) block += line;
    std::size_t done = head.size();
    while (done < size) {
        std::size_t k = std::min(block.size(), size - done);
        k -= k % line.size();
        if (k == 0) k = line.size();
        std::fwrite(block.data(), 1, k, f);
        done += k;
    }
    std::fclose(f);
}

// The peak resident memory of a running process, in KiB.
long peakkib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmHWM:") {
            long v = -1;
            in >> v;
            return v;
        }
        std::getline(in, key);
    }
    return -1;
}

struct result {
    double secs = 0;
    long kib = 0;
    bool ok = false;
};

result once(smtpserver& srv, int count, std::size_t size, std::size_t& bytes) {
    result r;
    tmptree t;
    t.mkdir("q");
    config cfg{};
    cfgclear(cfg, 0);
    std::snprintf(cfg.smtphost, sizeof cfg.smtphost, "127.0.0.1:%d", srv.port);
    std::snprintf(cfg.smtphello, sizeof cfg.smtphello, "client.test");
    std::snprintf(cfg.smtpfiles, sizeof cfg.smtpfiles, "%s", t.at("q").c_str());
    std::snprintf(cfg.smtpret, sizeof cfg.smtpret, "bench@client.test");
    t.write("POP.CFG", std::string_view(reinterpret_cast<const char*>(&cfg), sizeof cfg));
    t.write("WATTCP.CFG", "SOCKDELAY=60\n");
    bytes = 0;
    for (int i = 0; i < count; ++i) {
        std::string p = t.at("q/m" + std::to_string(i) + ".SMT");
        writequeued(p, size, i);
        struct stat st {};
        if (stat(p.c_str(), &st) == 0) bytes += static_cast<std::size_t>(st.st_size);
    }
    int before = srv.count();
    termopts o;
    o.prog = "mailput";
    o.env = {"POP.CFG=" + t.path(), "WATTCP.CFG=" + t.path()};
    o.cwd = t.path();
    auto start = std::chrono::steady_clock::now();
    termrun run(o);
    bool done = run.waittext("DONE!!!", runms);
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.kib = peakkib(run.pid());
    run.waitexit(10000);
    r.ok = done && t.list("q").empty() && srv.waitcount(before + count, runms);
    if (!r.ok) std::printf("  run failed:\n%s\n", run.screen().c_str());
    return r;
}

bool bench(smtpserver& srv, const char* title, int count, std::size_t size) {
    std::vector<result> rs;
    std::size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        result r = once(srv, count, size, bytes);
        if (!r.ok) return false;
        rs.push_back(r);
    }
    std::sort(rs.begin(), rs.end(), [](const result& a, const result& b) { return a.secs < b.secs; });
    const result& m = rs[rounds / 2];
    long peak = 0;
    for (const result& r : rs) peak = std::max(peak, r.kib);
    std::printf("%-16s %8.3f s  %9.1f msg/s  %8.1f MB/s  peak RSS %.1f MB  (median of %d)\n", title, m.secs,
                count / m.secs, static_cast<double>(bytes) / 1e6 / m.secs, static_cast<double>(peak) / 1024.0,
                rounds);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = argc > 1 ? argv[1] : "all";
    if (!smtpserver::available()) {
        std::printf("Postfix cannot run here\n");
        return 1;
    }
    smtpserver srv;
    if (!srv.start()) {
        std::printf("the SMTP server did not start: %s\n", srv.error.c_str());
        return 1;
    }
    bool ok = true;
    if (which == "all" || which == "small") ok = bench(srv, "200 x 4 KB", 200, 4096) && ok;
    if (which == "all" || which == "large") ok = bench(srv, "1 x 200 MB", 1, 200u * 1024 * 1024) && ok;
    return ok ? 0 : 1;
}
