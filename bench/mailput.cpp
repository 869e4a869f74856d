// SPDX-License-Identifier: MIT
// How fast mailput delivers a queue to a private Postfix on loopback, and how much memory it
// takes: 200 files of 4 KB, and one of 200 MB, and the 200 files again with STARTTLS ("tls"),
// and 50 files of 4 KB through the tests' delaying proxy at 25 ms each way ("rtt"), where mailput
// greets with EHLO (SMTP.EHLO = on) and so pipelines and chunks. With "compare", msmtp delivers
// the same messages, one process per message, on a fresh server in each round as well, with
// STARTTLS and through the proxy where we use them. Run by hand:
// bench_mailput [small|large|tls|rtt|all|queue] [compare] [sizes...]; "queue" delivers queues of 100
// to 10,000 files for the CPU time per file.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "delayproxy.h"
#include "netcfg.h"
#include "peerrun.h"
#include "ptyterm.h"
#include "realsrv.h"
#include "tmptree.h"
#include "testca.h"

namespace {

constexpr int runms = 600000;  // the longest a delivery may take before the bench gives up
constexpr const char* sender = "bench@client.test";

std::string recipient(int n) { return "user" + std::to_string(n % 10) + "@bench.test"; }

// A queued file of about size bytes: recipient, unused line, headers, lines of 76 characters.
// The same message without the first two lines goes to msmtp's input file when that is given.
void writequeued(const std::string& path, const std::string& peerpath, std::size_t size, int n) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::FILE* p = peerpath.empty() ? nullptr : std::fopen(peerpath.c_str(), "wb");
    auto put = [&](const std::string& s, std::size_t k, bool both) {
        std::fwrite(s.data(), 1, k, f);
        if (p && both) std::fwrite(s.data(), 1, k, p);
    };
    std::string lead = recipient(n) + "\r\nx\r\n";
    put(lead, lead.size(), false);
    std::string head =
        "From: " + std::string(sender) + "\r\nSubject: message " + std::to_string(n) + "\r\n\r\n";
    put(head, head.size(), true);
    std::string line(76, static_cast<char>('a' + n % 26));
    line += "\r\n";
    std::string block;
    while (block.size() < 64 * 1024) block += line;
    std::size_t done = lead.size() + head.size();
    while (done < size) {
        std::size_t k = std::min(block.size(), size - done);
        k -= k % line.size();
        if (k == 0) k = line.size();
        put(block, k, true);
        done += k;
    }
    std::fclose(f);
    if (p) std::fclose(p);
}

struct workload {
    tmptree t;
    std::size_t bytes = 0;  // of the queued files
};

// The queue in t/q, and with peer also msmtp's inputs in t/p.
void makequeue(workload& w, int count, std::size_t size, bool peer) {
    w.t.mkdir("q");
    if (peer) w.t.mkdir("p");
    w.bytes = 0;
    for (int i = 0; i < count; ++i) {
        std::string q = w.t.at("q/m" + std::to_string(i) + ".SMT");
        writequeued(q, peer ? w.t.at("p/m" + std::to_string(i)) : "", size, i);
        struct stat st {};
        if (stat(q.c_str(), &st) == 0) w.bytes += static_cast<std::size_t>(st.st_size);
    }
}

// What the rounds of one workload leave behind: every round's server stores into a fresh Maildir
// and takes from a fresh queue, and all of them are removed only once every round is over, so
// that no round creates files beside thousands of fresh deletions of the round before.
struct leftovers {
    std::vector<std::unique_ptr<smtpserver>> servers;
    std::vector<std::unique_ptr<workload>> loads;
    smtpserver& server() { return *servers.emplace_back(std::make_unique<smtpserver>()); }
    workload& load() { return *loads.emplace_back(std::make_unique<workload>()); }
};

// A fresh server; with tls, its STARTTLS listener (subport) has the test CA's certificate.
bool startsrv(smtpserver& srv, bool tls) {
    smtpopts o;
    if (tls) {
        o.cert = testcerts().good.cert;
        o.key = testcerts().good.key;
    }
    if (srv.start(o)) return true;
    std::printf("the SMTP server did not start: %s\n", srv.error.c_str());
    return false;
}

// The port a client is given: the server's, or with a delay a proxy's in front of it, which keeps
// no bytes (only its counts).
int clientport(std::unique_ptr<delayproxy>& proxy, int port, int delayms) {
    if (delayms == 0) return port;
    proxy = std::make_unique<delayproxy>(port, delayms, 0);
    return proxy->port();
}

runresult ours(leftovers& left, int count, std::size_t size, std::size_t& bytes, bool tls, int delayms,
               bool ehlo = false) {
    runresult r;
    smtpserver& srv = left.server();
    if (!startsrv(srv, tls)) return r;
    workload& w = left.load();
    makequeue(w, count, size, false);
    bytes = w.bytes;
    std::unique_ptr<delayproxy> proxy;
    cfgfields f;
    f.smtphost = "127.0.0.1:" + std::to_string(clientport(proxy, tls ? srv.subport : srv.port, delayms));
    f.smtphello = "client.test";
    f.smtpfiles = w.t.at("q");
    f.smtpret = sender;
    writepopcfg(w.t, f);
    w.t.write("WATTCP.CFG", "SOCKDELAY=60\n");
    if (tls)
        w.t.write("MAILOPT.CFG", "SMTP.TLS = starttls\nTLS.CAFILE = " + testcerts().ca.cert + "\n", 0600);
    else if (delayms || ehlo) w.t.write("MAILOPT.CFG", "SMTP.EHLO = on\n", 0600);
    termopts o;
    o.prog = "mailput";
    o.env = {"POP.CFG=" + w.t.path(), "WATTCP.CFG=" + w.t.path()};
    o.cwd = w.t.path();
    auto start = std::chrono::steady_clock::now();
    termrun run(o);
    bool done = run.waittext("DONE!!!", runms);
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.kib = peakkib(run.pid());
    r.cpu = cpusecs(run.pid());
    run.waitexit(10000);
    r.ok = done && w.t.mailfiles("q").empty() && srv.waitcount(count, runms);
    if (!r.ok)
        std::printf("mailput failed (done %d, %zu left, %d stored):\n%s\n", done, w.t.mailfiles("q").size(),
                    srv.count(), run.screen().c_str());
    return r;
}

// msmtp with a private configuration, no authentication, in the clear or with STARTTLS and the
// test CA, one process per message as a mail client calls it; the time runs from the first start
// to the last exit.
runresult msmtp(leftovers& left, int count, std::size_t size, std::size_t& bytes, bool tls, int delayms) {
    runresult r;
    smtpserver& srv = left.server();
    if (!startsrv(srv, tls)) return r;
    workload& w = left.load();
    makequeue(w, count, size, true);
    bytes = w.bytes;
    std::unique_ptr<delayproxy> proxy;
    int port = clientport(proxy, tls ? srv.subport : srv.port, delayms);
    w.t.write(
        "msmtprc",
        "account bench\nhost 127.0.0.1\nport " + std::to_string(port) + "\nfrom " + sender +
            "\ndomain client.test\nauth off\n" +
            (tls ? "tls on\ntls_starttls on\ntls_trust_file " + testcerts().ca.cert + "\n" : "tls off\n"),
        0600);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        peerexit e = peerrun({"msmtp", "-C", w.t.at("msmtprc"), "-a", "bench", recipient(i)},
                             w.t.at("p/m" + std::to_string(i)), w.t.at("log"), runms);
        r.kib = std::max(r.kib, e.kib);
        if (e.code != 0) {
            std::printf("msmtp failed on message %d (exit %d)\n%s\n", i, e.code, w.t.read("log").c_str());
            return r;
        }
    }
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.ok = srv.waitcount(count, runms);
    if (!r.ok) std::printf("msmtp: the server stored %d of %d\n", srv.count(), count);
    return r;
}

bool bench(const char* title, int count, std::size_t size, bool compare, bool tls = false, int delayms = 0) {
    std::vector<runresult> mine, peer;
    std::size_t bytes = 0;
    leftovers left;
    for (int i = 0; i < benchrounds; ++i) {
        mine.push_back(ours(left, count, size, bytes, tls, delayms));
        if (!mine.back().ok) return false;
        if (!compare) continue;
        peer.push_back(msmtp(left, count, size, bytes, tls, delayms));
        if (!peer.back().ok) return false;
    }
    printresult(title, "mailput", median(mine), count, static_cast<double>(bytes));
    if (compare) printresult(title, "msmtp", median(peer), count, static_cast<double>(bytes));
    return true;
}

// Queues of 100 to 10,000 files of 4 KB, one command at a time (HELO) and with SMTP.EHLO = on
// (pipelined and chunked): mailput's CPU time per file (user and system, the figure to compare on
// a shared machine) and its peak memory. msmtp is left out: one process per message measures its
// start-up, whatever the queue's length.
bool queuebench(std::vector<int> sizes) {
    if (sizes.empty()) sizes = {100, 1000, 10000};
    std::printf("%-8s %-10s %9s %13s %10s\n", "files", "dialogue", "wall s", "CPU us/file", "peak MiB");
    for (int count : sizes) {
        for (bool ehlo : {false, true}) {
            std::vector<runresult> mine;
            std::vector<double> cpu;
            std::size_t bytes = 0;
            leftovers left;
            for (int i = 0; i < benchrounds; ++i) {
                mine.push_back(ours(left, count, 4096, bytes, false, 0, ehlo));
                if (!mine.back().ok) return false;
                cpu.push_back(mine.back().cpu);
            }
            std::sort(cpu.begin(), cpu.end());
            runresult m = median(mine);
            std::printf("%-8d %-10s %9.2f %13.1f %10.1f\n", count, ehlo ? "EHLO" : "HELO", m.secs,
                        cpu[cpu.size() / 2] * 1e6 / count, static_cast<double>(m.kib) / 1024.0);
            std::fflush(stdout);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!smtpserver::available()) {
        std::printf("Postfix cannot run here\n");
        return 1;
    }
    std::string which = "all";
    bool compare = false;
    std::vector<int> sizes;  // "queue" at these sizes only
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "compare") == 0) compare = true;
        else if (argv[i][0] >= '1' && argv[i][0] <= '9') sizes.push_back(std::atoi(argv[i]));
        else which = argv[i];
    }
    std::printf("median of %d runs each%s\n", benchrounds,
                compare ? ", msmtp run side by side (one process per message)" : "");
    bool ok = true;
    if (which == "all" || which == "small") ok = bench("200 x 4 KB", 200, 4096, compare) && ok;
    // msmtp is left out here: one message, so a connection per message costs it nothing extra.
    if (which == "all" || which == "large") ok = bench("1 x 200 MB", 1, 200u * 1024 * 1024, false) && ok;
    if (which == "all" || which == "tls")
        ok = bench("200 x 4 KB with STARTTLS", 200, 4096, compare, true) && ok;
    if (which == "queue") ok = queuebench(sizes) && ok;
    if (which == "all" || which == "rtt")
        ok = bench("50 x 4 KB at 50 ms round trip", 50, 4096, compare, false, 25) && ok;
    return ok ? 0 : 1;
}
