// How fast mailget empties a mailbox of a private Dovecot on loopback, and how much memory it
// takes: 2000 messages of 4 KB, 20 of 5 MB, and one of 200 MB, and the two large workloads again
// over TLS from the first byte ("tls"). With "compare", mpop empties the same mailbox on a fresh
// server in each round as well, over TLS where we use it. Run by hand:
// bench_mailget [small|medium|large|tls|all] [compare].
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tests/e2e/netcfg.h"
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

runresult ours(leftovers& left, int count, std::size_t size, double& bytes, bool tls) {
    runresult r;
    popserver& srv = left.server();
    if (!fill(srv, count, size, bytes, tls)) return r;
    tmptree& tree = left.tree();
    writestack(tree, "SOCKDELAY=30\n");
    tree.mkdir("in");
    cfgfields f;
    f.popacct = std::string(user) + "@127.0.0.1:" + std::to_string(tls ? srv.tlsport : srv.port);
    f.poppass = pass;
    f.popplace = tree.at("in");
    writepopcfg(tree, f);
    if (tls) tree.write("MAILOPT.CFG", "POP3.TLS = on\nTLS.CAFILE = " + testcerts().ca.cert + "\n", 0600);

    auto t0 = std::chrono::steady_clock::now();
    termrun t(progopts(tree, "mailget"));
    bool done = t.waitat(10, 19, "  DONE!!!", runms);
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.kib = peakkib(t.pid());  // the run pauses after "DONE!!!": the process is still there
    int code = t.waitexit(5000);
    int files = countfiles(tree, "in", true);
    r.ok = done && code == 0 && files == count && srv.remaining() == 0;
    if (!r.ok)
        std::printf("mailget failed (exit %d, %d files, %d left)\n%s\n", code, files, srv.remaining(),
                    t.screen().c_str());
    return r;
}

// mpop with a private configuration: USER/PASS, in the clear or over TLS from the first byte
// with the test CA, delivery into a Maildir, every message deleted once delivered.
runresult mpop(leftovers& left, int count, std::size_t size, double& bytes, bool tls) {
    runresult r;
    popserver& srv = left.server();
    if (!fill(srv, count, size, bytes, tls)) return r;
    tmptree& tree = left.tree();
    for (const char* d : {"md", "md/new", "md/cur", "md/tmp"}) tree.mkdir(d, 0700);
    std::string tlsconf =
        tls ? "tls on\ntls_starttls off\ntls_trust_file " + testcerts().ca.cert + "\n" : "tls off\n";
    std::string conf = "account bench\nhost 127.0.0.1\nport " + std::to_string(tls ? srv.tlsport : srv.port) +
                       "\nuser " + user + "\npassword " + pass + "\nauth user\n" + tlsconf +
                       "delivery maildir " + tree.at("md") + "\nkeep off\nonly_new off\nuidls_file " +
                       tree.at("uidls") + "\n";
    tree.write("mpoprc", conf, 0600);
    peerexit e = peerrun({"mpop", "-C", tree.at("mpoprc"), "-q", "bench"}, "", tree.at("log"), runms);
    r.secs = e.secs;
    r.kib = e.kib;
    int files = countfiles(tree, "md/new", false) + countfiles(tree, "md/cur", false);
    r.ok = e.code == 0 && files == count && srv.remaining() == 0;
    if (!r.ok)
        std::printf("mpop failed (exit %d, %d files, %d left)\n%s\n", e.code, files, srv.remaining(),
                    tree.read("log").c_str());
    return r;
}

bool bench(const char* title, int count, std::size_t size, bool compare, bool tls = false) {
    std::vector<runresult> mine, peer;
    double bytes = 0;
    leftovers left;
    for (int i = 0; i < benchrounds; ++i) {
        mine.push_back(ours(left, count, size, bytes, tls));
        if (!mine.back().ok) return false;
        if (!compare) continue;
        peer.push_back(mpop(left, count, size, bytes, tls));
        if (!peer.back().ok) return false;
    }
    printresult(title, "mailget", median(mine), count, bytes);
    if (compare) printresult(title, "mpop", median(peer), count, bytes);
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
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "compare") == 0) compare = true;
        else which = argv[i];
    }
    std::printf("median of %d runs each%s\n", benchrounds, compare ? ", mpop run side by side" : "");
    bool ok = true;
    if (which == "all" || which == "small") ok = bench("2000 x 4 KB", 2000, 4096, compare) && ok;
    if (which == "all" || which == "medium") ok = bench("20 x 5 MB", 20, 5u * 1024 * 1024, compare) && ok;
    if (which == "all" || which == "large") ok = bench("1 x 200 MB", 1, 200u * 1024 * 1024, compare) && ok;
    if (which == "all" || which == "tls") {
        ok = bench("20 x 5 MB over TLS", 20, 5u * 1024 * 1024, compare, true) && ok;
        ok = bench("1 x 200 MB over TLS", 1, 200u * 1024 * 1024, compare, true) && ok;
    }
    return ok ? 0 : 1;
}
