// SPDX-License-Identifier: MIT
// How fast mailget empties a mailbox of a private Dovecot on loopback, and how much memory it
// takes: 2000 messages of 4 KB, 20 of 5 MB, and one of 200 MB, and the two large workloads again
// over TLS from the first byte ("tls"); 200 messages of 4 KB through the delay proxy at 25 and 50
// ms each way ("slow"). mailget asks for CAPA (POP3.CAPA = on), so it pipelines as Dovecot offers
// PIPELINING; "plain" is 2000 x 4 KB and "mediumplain" 20 x 5 MB with one command at a time. With
// "compare", mpop empties the same mailbox on a fresh server in each round as well, over TLS where
// we use it, through the same proxy where we use it. "rerun" is 2000 x 4 KB whole beside the run
// after one killed once half of it was stored. "big" (and "bigplain", one command at a time)
// empties mailboxes of 2,000 to 100,000 messages for the CPU time per message. "floor" is the
// sitting: mailget, mpop and the floor client (bench_floor) side by side, medians of five, each
// one's ratio to the floor. Run by hand:
// bench_mailget [small|rerun|plain|medium|mediumplain|large|tls|slow|all|big|bigplain|floor]
// [compare] [sizes...].
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netcfg.h"
#include "delayproxy.h"
#include "peerrun.h"
#include "ptyterm.h"
#include "realsrv.h"
#include "tmptree.h"
#include "testca.h"

namespace {

constexpr int runms = 600000;  // the longest a fetch may take before the bench gives up
constexpr const char* user = "bench";
constexpr const char* pass = "bench pass";

// A message of about size bytes in lines of 76 characters.
std::string message(std::size_t size, int n) {
    std::string m = "From: bench@test\nSubject: message " + std::to_string(n) + "\n\n";
    std::string line(75, 'a' + n % 26);
    line += '\n';
    m.reserve(size + line.size());
    while (m.size() < size) m += line;
    return m;
}

// A fresh server with the workload's mailbox; the bytes put in it.
bool fill(popserver& srv, int count, std::size_t size, double& bytes, bool tls) {
    popopts o;
    if (tls) {
        o.cert = testcerts().good.cert;
        o.key = testcerts().good.key;
    }
    if (!srv.start(user, pass, o)) {
        std::printf("the POP3 server did not start: %s\n", srv.error.c_str());
        return false;
    }
    bytes = 0;
    for (int i = 0; i < count; ++i) {
        std::string m = message(size, i);
        bytes += static_cast<double>(m.size());
        srv.add(m);
    }
    return true;
}

// What the rounds of one workload leave behind: every round delivers into a fresh directory, and
// all of them are removed only once every round is over. Removing them after each round would put
// the next round's file creation beside thousands of fresh deletions, where this disk creates
// files many times slower, and the figure would measure that instead of the client.
struct leftovers {
    std::vector<std::unique_ptr<popserver>> servers;
    std::vector<std::unique_ptr<tmptree>> trees;
    popserver& server() { return *servers.emplace_back(std::make_unique<popserver>()); }
    tmptree& tree() { return *trees.emplace_back(std::make_unique<tmptree>()); }
};

int countfiles(const tmptree& tree, const char* dir, bool ours) {
    int files = 0;
    for (const std::string& n : tree.list(dir))
        if (ours ? n.size() == 12 && n.substr(8) == ".POP" : n[0] != '.') ++files;
    return files;
}

// How a workload reaches the server.
struct route {
    bool tls = false;
    int delayms = 0;       // each way, through the delay proxy (0: straight)
    bool capa = true;      // mailget asks for CAPA and so pipelines
    int* turns = nullptr;  // the proxy's count of round trips of mailget's run
};

// The port a client connects to: the server's, or a delay proxy's in front of it.
int reach(const popserver& srv, const route& how, std::unique_ptr<delayproxy>& px) {
    int port = how.tls ? srv.tlsport : srv.port;
    if (!how.delayms) return port;
    px = std::make_unique<delayproxy>(port, how.delayms, 0);
    return px->port();
}

// POP.CFG, WATTCP.CFG and MAILOPT.CFG for mailget against srv, the mail going to tree/in.
void setup(tmptree& tree, const popserver& srv, const route& how, std::unique_ptr<delayproxy>& px) {
    writestack(tree, "SOCKDELAY=30\n");
    tree.mkdir("in");
    cfgfields f;
    f.popacct = std::string(user) + "@127.0.0.1:" + std::to_string(reach(srv, how, px));
    f.poppass = pass;
    f.popplace = tree.at("in");
    writepopcfg(tree, f);
    std::string opt = how.capa ? "POP3.CAPA = on\n" : "POP3.CAPA = off\n";
    if (how.tls) opt += "POP3.TLS = on\nTLS.CAFILE = " + testcerts().ca.cert + "\n";
    tree.write("MAILOPT.CFG", opt, 0600);
}

// One timed run of mailget that must leave the mailbox empty and at least count files (at most
// count + extra).
runresult timed(tmptree& tree, popserver& srv, int count, int extra, const std::unique_ptr<delayproxy>& px,
                const route& how) {
    runresult r;
    auto t0 = std::chrono::steady_clock::now();
    termrun t(progopts(tree, "mailget"));
    bool done = t.waitat(10, 19, "  DONE!!!", runms);
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.kib = peakkib(t.pid());  // the run pauses after "DONE!!!": the process is still there
    r.cpu = groupcpu(t.pid());
    r.user = cpusecs(t.pid(), true);
    int code = t.waitexit(5000);
    int files = countfiles(tree, "in", true);
    if (px && how.turns) *how.turns = px->turns();
    r.ok = done && code == 0 && files >= count && files <= count + extra && srv.remaining() == 0;
    if (!r.ok)
        std::printf("mailget failed (exit %d, %d files, %d left)\n%s\n", code, files, srv.remaining(),
                    t.screen().c_str());
    return r;
}

runresult ours(leftovers& left, int count, std::size_t size, double& bytes, const route& how) {
    popserver& srv = left.server();
    if (!fill(srv, count, size, bytes, how.tls)) return {};
    tmptree& tree = left.tree();
    std::unique_ptr<delayproxy> px;
    setup(tree, srv, how, px);
    return timed(tree, srv, count, 0, px, how);
}

// A run killed (SIGKILL) once half of the mailbox is stored, and the timed run after it, which
// receives every message again (the server forgot the DELE commands of a session without QUIT)
// and stores only what the journal does not know. stored is the files the killed run left.
runresult afterkill(leftovers& left, int count, std::size_t size, double& bytes, int& stored) {
    popserver& srv = left.server();
    if (!fill(srv, count, size, bytes, false)) return {};
    tmptree& tree = left.tree();
    std::unique_ptr<delayproxy> px;
    const route how;
    setup(tree, srv, how, px);
    {
        termrun t(progopts(tree, "mailget"));
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(runms);
        while (countfiles(tree, "in", true) < count / 2 && std::chrono::steady_clock::now() < until)
            t.settle(1);  // reads the screen meanwhile, so that the program never waits on it
        kill(t.pid(), SIGKILL);
        (void)t.waitexit(5000);
    }
    stored = countfiles(tree, "in", true);
    // Dovecot ends the session once it sees the connection gone; wait for every message back, and
    // for the clock's next second: mailget seeds its names from the clock in seconds, and a run in
    // the same second as the one before draws the names that run took.
    for (int i = 0; i < 5000 && srv.remaining() != count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return timed(tree, srv, count, 1, px, how);
}

// The uninterrupted fetch of count messages beside the second run after a kill halfway.
bool rerun(const char* title, int count, std::size_t size) {
    std::vector<runresult> whole, again;
    std::vector<int> left;
    double bytes = 0;
    leftovers keep;
    for (int i = 0; i < benchrounds; ++i) {
        whole.push_back(ours(keep, count, size, bytes, {}));
        if (!whole.back().ok) return false;
        int stored = 0;
        again.push_back(afterkill(keep, count, size, bytes, stored));
        if (!again.back().ok) return false;
        left.push_back(stored);
    }
    printresult(title, "mailget", median(whole), count, bytes);
    printresult(title, "mailget, after a kill", median(again), count, bytes);
    std::printf("%-12s files left by the killed runs:", title);
    for (int n : left) std::printf(" %d", n);
    std::printf("\n");
    return true;
}

// mpop with a private configuration: USER/PASS, in the clear or over TLS from the first byte
// with the test CA, delivery into a Maildir, every message deleted once delivered.
runresult mpop(leftovers& left, int count, std::size_t size, double& bytes, const route& how) {
    runresult r;
    const bool tls = how.tls;
    popserver& srv = left.server();
    if (!fill(srv, count, size, bytes, tls)) return r;
    tmptree& tree = left.tree();
    std::unique_ptr<delayproxy> px;
    int port = reach(srv, how, px);
    for (const char* d : {"md", "md/new", "md/cur", "md/tmp"}) tree.mkdir(d, 0700);
    std::string tlsconf =
        tls ? "tls on\ntls_starttls off\ntls_trust_file " + testcerts().ca.cert + "\n" : "tls off\n";
    std::string conf = "account bench\nhost 127.0.0.1\nport " + std::to_string(port) + "\nuser " + user +
                       "\npassword " + pass + "\nauth user\n" + tlsconf + "delivery maildir " +
                       tree.at("md") + "\nkeep off\nonly_new off\nuidls_file " + tree.at("uidls") + "\n";
    tree.write("mpoprc", conf, 0600);
    peerexit e = peerrun({"mpop", "-C", tree.at("mpoprc"), "-q", "bench"}, "", tree.at("log"), runms);
    r.secs = e.secs;
    r.kib = e.kib;
    r.cpu = e.cpu;
    int files = countfiles(tree, "md/new", false) + countfiles(tree, "md/cur", false);
    r.ok = e.code == 0 && files == count && srv.remaining() == 0;
    if (!r.ok)
        std::printf("mpop failed (exit %d, %d files, %d left)\n%s\n", e.code, files, srv.remaining(),
                    tree.read("log").c_str());
    return r;
}

bool bench(const char* title, int count, std::size_t size, bool compare, route how = {}) {
    std::vector<runresult> mine, peer;
    double bytes = 0;
    int turns = 0;
    how.turns = &turns;
    leftovers left;
    for (int i = 0; i < benchrounds; ++i) {
        mine.push_back(ours(left, count, size, bytes, how));
        if (!mine.back().ok) return false;
        if (!compare) continue;
        peer.push_back(mpop(left, count, size, bytes, how));
        if (!peer.back().ok) return false;
    }
    printresult(title, "mailget", median(mine), count, bytes);
    if (compare) printresult(title, "mpop", median(peer), count, bytes);
    if (how.delayms) std::printf("%-12s mailget's round trips: %d\n", title, turns);
    return true;
}

// Mailboxes of 2,000 to 100,000 messages of 4 KB: the CPU time per message (user and system, the
// figure to compare on a shared machine) and the peak memory of mailget (pipelined, with the fetch
// journal; with plain, one command at a time) and of mpop, taking turns. Three runs of each at the
// smaller sizes, one at the larger.
bool bigbench(bool compare, std::vector<int> sizes, bool plain) {
    if (sizes.empty()) sizes = {2000, 10000, 50000, 100000};
    std::printf("%-8s %-8s %9s %13s %13s %10s\n", "messages", "client", "wall s", "CPU us/msg", "user us/msg",
                "peak MiB");
    for (int count : sizes) {
        const int rounds = count <= 10000 ? benchrounds : 1;
        std::vector<runresult> mine, peer;
        double bytes = 0;
        leftovers left;
        for (int i = 0; i < rounds; ++i) {
            mine.push_back(ours(left, count, 4096, bytes, {.capa = !plain}));
            if (!mine.back().ok) return false;
            if (!compare) continue;
            peer.push_back(mpop(left, count, 4096, bytes, {}));
            if (!peer.back().ok) return false;
        }
        auto show = [count](const char* who, const std::vector<runresult>& rs) {
            std::vector<double> cpu, usr;
            for (const runresult& r : rs) {
                cpu.push_back(r.cpu);
                usr.push_back(r.user);
            }
            std::sort(cpu.begin(), cpu.end());
            std::sort(usr.begin(), usr.end());
            runresult m = median(rs);
            std::printf("%-8d %-8s %9.2f %13.1f %13.1f %10.1f\n", count, who, m.secs,
                        cpu[cpu.size() / 2] * 1e6 / count, usr[usr.size() / 2] * 1e6 / count,
                        static_cast<double>(m.kib) / 1024.0);
            std::fflush(stdout);
        };
        show("mailget", mine);
        if (compare) show("mpop", peer);
    }
    return true;
}

// The floor (bench_floor) on a fresh server with the workload's mailbox, run as a black box like
// mpop: the least a pipelined client does to store the same files, over TLS where we use it.
runresult floorrun(leftovers& left, int count, std::size_t size, double& bytes, const route& how) {
    runresult r;
    popserver& srv = left.server();
    if (!fill(srv, count, size, bytes, how.tls)) return r;
    tmptree& tree = left.tree();
    std::unique_ptr<delayproxy> px;
    int port = reach(srv, how, px);
    tree.mkdir("in", 0700);
    tree.write("pass", std::string(pass) + "\n", 0600);
    std::vector<std::string> argv = {std::string(QM_BIN_DIR) + "/bench_floor", "127.0.0.1",
                                     std::to_string(port), user, tree.at("in")};
    if (how.tls) argv.push_back(testcerts().ca.cert);
    peerexit e = peerrun(argv, tree.at("pass"), tree.at("log"), runms);
    r.secs = e.secs;
    r.kib = e.kib;
    r.cpu = e.cpu;
    int files = countfiles(tree, "in", true);
    r.ok = e.code == 0 && files == count && srv.remaining() == 0;
    if (!r.ok)
        std::printf("the floor failed (exit %d, %d files, %d left)\n%s\n", e.code, files, srv.remaining(),
                    tree.read("log").c_str());
    return r;
}

// The bytes of the files in tree/dir.
double storedbytes(const tmptree& tree, const char* dir) {
    double n = 0;
    for (const std::string& f : tree.list(dir)) {
        struct stat st {};
        if (f[0] != '.' && stat(tree.at(std::string(dir) + "/" + f).c_str(), &st) == 0)
            n += static_cast<double>(st.st_size);
    }
    return n;
}

constexpr int sitrounds = 5;  // rounds of the sitting; each figure is the median
constexpr int sitclients = 3;
constexpr const char* sitnames[sitclients] = {"mailget", "mpop", "floor"};

// One workload of the sitting: each client's runs, taken in turns.
struct sitrow {
    const char* title = "";
    int count = 0;
    std::size_t size = 0;
    route how;
    std::vector<runresult> runs[sitclients];
    double bytes = 0;
    int turns = 0;  // mailget's round trips through the delaying proxy in its last run
};

double medianof(const std::vector<runresult>& rs, bool cpu) {
    std::vector<double> v;
    for (const runresult& r : rs) v.push_back(cpu ? r.cpu : r.secs);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The rounds of one workload: in each, mailget, mpop and the floor on a fresh server each, the
// first of them turning from round to round. A workload of small files keeps what each round
// stored until its last round (leftovers); one of a single large file removes it at once, so
// that the disk does not hold gigabytes of them. In the first round the floor's files must hold
// as many bytes as mailget's.
bool sitrun(sitrow& row) {
    leftovers keep;
    row.how.turns = &row.turns;
    const bool large = row.size > (64u << 20);
    for (int round = 0; round < sitrounds; ++round) {
        double mine = -1, floors = -1;
        for (int k = 0; k < sitclients; ++k) {
            int who = (round + k) % sitclients;
            leftovers once;
            leftovers& left = large ? once : keep;
            runresult r;
            if (who == 0) {
                r = ours(left, row.count, row.size, row.bytes, row.how);
                if (round == 0 && r.ok) mine = storedbytes(*left.trees.back(), "in");
            } else if (who == 1) {
                r = mpop(left, row.count, row.size, row.bytes, row.how);
            } else {
                r = floorrun(left, row.count, row.size, row.bytes, row.how);
                if (round == 0 && r.ok) floors = storedbytes(*left.trees.back(), "in");
            }
            if (!r.ok) return false;
            row.runs[who].push_back(r);
        }
        if (round == 0 && mine != floors) {
            std::printf("%s: the floor stored %.0f bytes, mailget %.0f\n", row.title, floors, mine);
            return false;
        }
    }
    return true;
}

std::string loadnow() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void sitline(const char* what, const double (&v)[sitclients], const char* unit, int prec) {
    std::printf("| %s |", what);
    for (double x : v) std::printf(" %.*f %s |", prec, x, unit);
    std::printf(" %.2f | %.2f |\n", v[0] / v[2], v[1] / v[2]);
}

// The sitting: mailget (POP3.CAPA = on), mpop and the floor side by side on
// private Dovecot servers, medians of five rounds taken in turns; a table of the medians with
// each client's ratio to the floor, and the machine's load at the start and at the end.
bool sitting() {
    std::vector<sitrow> rows;
    auto add = [&rows](const char* title, int count, std::size_t size, route how) {
        sitrow& r = rows.emplace_back();
        r.title = title;
        r.count = count;
        r.size = size;
        r.how = how;
    };
    add("200 x 4 KB, 50 ms round trip", 200, 4096, {.delayms = 25});
    add("200 x 4 KB, 100 ms round trip", 200, 4096, {.delayms = 50});
    add("1 x 200 MB", 1, 200u << 20, {});
    add("1 x 200 MB over TLS", 1, 200u << 20, {.tls = true});
    add("2000 x 4 KB loopback", 2000, 4096, {});
    const std::string loadstart = loadnow();
    auto t0 = std::chrono::steady_clock::now();
    for (sitrow& row : rows) {
        if (!sitrun(row)) return false;
        std::printf("%-32s done\n", row.title);
        std::fflush(stdout);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "\nmedians of %d rounds taken in turns; load (1, 5, 15 min) %s at the start, %s at the end; %.0f "
        "s\n\n",
        sitrounds, loadstart.c_str(), loadnow().c_str(), took);
    std::printf(
        "| workload | mailget | mpop | floor | mailget/floor | mpop/floor |\n|---|---|---|---|---|---|\n");
    double cpumb[2][sitclients] = {};
    for (const sitrow& row : rows) {
        double wall[sitclients], cpu[sitclients];
        for (int k = 0; k < sitclients; ++k) {
            wall[k] = medianof(row.runs[k], false);
            cpu[k] = medianof(row.runs[k], true);
        }
        sitline(row.title, wall, "s", 3);
        if (row.count == 1) {
            const double mb = row.bytes / 1048576.0;
            double permb[sitclients];
            for (int k = 0; k < sitclients; ++k) permb[k] = cpumb[row.how.tls][k] = cpu[k] / mb * 1000;
            std::string what = std::string(row.title) + ", CPU";
            sitline(what.c_str(), cpu, "s", 3);
            what = std::string(row.title) + ", CPU per MB";
            sitline(what.c_str(), permb, "ms", 2);
        }
    }
    for (const sitrow& row : rows)
        if (row.how.delayms) std::printf("\n%s: mailget's round trips %d", row.title, row.turns);
    std::printf("\nCPU per MB over TLS against plain:");
    for (int k = 0; k < sitclients; ++k)
        std::printf(" %s %.2fx%s", sitnames[k], cpumb[1][k] / cpumb[0][k], k + 1 < sitclients ? "," : "\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!popserver::available()) {
        std::puts("dovecot is not available here");
        return 0;
    }
    std::string which = "all";
    bool compare = false;
    std::vector<int> sizes;  // "big" at these sizes only
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "compare") == 0) compare = true;
        else if (argv[i][0] >= '1' && argv[i][0] <= '9') sizes.push_back(std::atoi(argv[i]));
        else which = argv[i];
    }
    if (which != "floor")
        std::printf("median of %d runs each%s\n", benchrounds, compare ? ", mpop run side by side" : "");
    bool ok = true;
    if (which == "all" || which == "small") ok = bench("2000 x 4 KB", 2000, 4096, compare) && ok;
    if (which == "all" || which == "rerun") ok = rerun("2000 x 4 KB", 2000, 4096) && ok;
    if (which == "all" || which == "plain")
        ok = bench("2000 x 4 KB, one command at a time", 2000, 4096, compare, {.capa = false}) && ok;
    if (which == "all" || which == "slow") {
        ok = bench("200 x 4 KB, 50 ms round trip", 200, 4096, compare, {.delayms = 25}) && ok;
        ok = bench("200 x 4 KB, 100 ms round trip", 200, 4096, compare, {.delayms = 50}) && ok;
    }
    if (which == "all" || which == "medium") ok = bench("20 x 5 MB", 20, 5u * 1024 * 1024, compare) && ok;
    if (which == "all" || which == "mediumplain")
        ok = bench("20 x 5 MB, one command at a time", 20, 5u * 1024 * 1024, compare, {.capa = false}) && ok;
    if (which == "all" || which == "large") ok = bench("1 x 200 MB", 1, 200u * 1024 * 1024, compare) && ok;
    if (which == "big" || which == "bigplain") ok = bigbench(compare, sizes, which == "bigplain") && ok;
    if (which == "floor") ok = sitting() && ok;
    if (which == "all" || which == "tls") {
        ok = bench("20 x 5 MB over TLS", 20, 5u * 1024 * 1024, compare, {.tls = true}) && ok;
        ok = bench("1 x 200 MB over TLS", 1, 200u * 1024 * 1024, compare, {.tls = true}) && ok;
    }
    return ok ? 0 : 1;
}
