// SPDX-License-Identifier: MIT
// Both programs' runs over TLS with the seam's socket calls interrupted or coming up short, in a
// child against a scripted TLS server: the TLS records then arrive and leave a few bytes at a
// time, across every wait, and neither what the user sees nor a byte the server received inside
// TLS may differ from a run without the faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "netcfg.h"
#include "faultrig.h"
#include "faultsrv.h"
#include "getrun.h"
#include "netframe.h"
#include "netsession.h"
#include "putrun.h"
#include "popsrv.h"
#include "randdraw.h"
#include "smtpsrv.h"
#include "testca.h"
#include "tlsscript.h"

namespace {

constexpr int srvms = 10000;       // the server's wait for one line
constexpr std::uint32_t seed = 7;  // the message names, the same in every run

// A message of several TLS records with lines that begin with a period: as it goes over the wire
// (stuffed), or as it is stored.
std::string bigmessage(bool stuffed = true) {
    std::string m = "Subject: big\r\n\r\n";
    for (int i = 0; i < 1400; ++i)
        m += (i % 9 == 0 ? (stuffed ? ".." : ".") : "") + std::string(70, static_cast<char>('a' + i % 26)) +
             "\r\n";
    return m;
}

// POP3 and SMTP with TLS from the first byte: the one message, and the one transaction.
popscript popplan() {
    popscript s;
    s.tls.implicit = true;
    s.capa = "+OK\r\nTOP\r\nUSER\r\n.\r\n";  // nothing the run uses
    s.passreply = "+OK";
    s.statreply = "+OK 1 100000";
    s.list = "+OK\r\n1 " + std::to_string(bigmessage(false).size()) + "\r\n.\r\n";
    s.msgs = {bigmessage()};
    s.linems = srvms;
    return s;
}

smtpscript smtpplan() {
    smtpscript s;
    s.tls.implicit = true;
    s.greeting = "220 test ESMTP";
    s.ehlo = "250 ok";
    s.linems = srvms;
    return s;
}

// What the user and the server could tell apart.
struct outcome {
    std::vector<std::string> ui;
    std::map<std::string, std::string> files;  // the mail directory, or the queue
    std::string secret;                        // what the server received inside TLS

    bool operator==(const outcome&) const = default;
};

int interrupted = 0;  // socket calls the faults interrupted, over every run so far

void countfaults(const rig::runout& r) {
    for (const rig::call& c : r.calls)
        interrupted += (c.name == "send" || c.name == "recv") && c.result < 0 && c.err == EINTR;
}

std::map<std::string, std::string> files(const tmptree& t, const std::string& dir) {
    std::map<std::string, std::string> all;
    for (const std::string& n : t.mailfiles(dir)) all[n] = t.read(dir + "/" + n);
    return all;
}

outcome getrunout() {
    tlsscript srv(popserve(popplan()));
    tmptree t;
    t.mkdir("mail");
    cfgfields f;
    f.popacct = "user@" + srv.hostport();
    f.poppass = "secret";
    f.popplace = t.at("mail");
    writepopcfg(t, f);
    writestack(t);
    t.write("MAILOPT.CFG", "POP3.TLS = on\nTLS.CAFILE = " + testcerts().ca.cert + "\n", 0600);
    rig::runout r = rig::runwith(t, [](config& cfg) {
        randseed(seed);
        getrun(cfg);
    });
    (void)srv.done(srvms);
    countfaults(r);
    return {r.ui, files(t, "mail"), srv.secret()};
}

outcome putrunout() {
    tlsscript srv(smtpserve(smtpplan()));
    tmptree t;
    t.mkdir("out");
    t.write("out/A.SMT", "rcpt@test\r\nunused\r\n" + bigmessage());
    cfgfields f;
    f.smtphost = srv.hostport();
    f.smtpfiles = t.at("out");
    writepopcfg(t, f);
    writestack(t);
    t.write("MAILOPT.CFG", "SMTP.TLS = on\nTLS.CAFILE = " + testcerts().ca.cert + "\n", 0600);
    rig::runout r = rig::runwith(t, [](config& cfg) {
        static netsess sess;
        startnet(sess);
        putrun(sess, cfg);
    });
    (void)srv.done(srvms);
    countfaults(r);
    return {r.ui, files(t, "out"), srv.secret()};
}

int turn = 0;  // varies the short counts and the interruptions from call to call

ssize_t faultysend(int fd, const void* b, std::size_t n, int flags) {
    if (turn++ % 3 == 0) {
        errno = EINTR;
        return -1;
    }
    return sysreal().send(fd, b, n < 7 ? n : 1 + static_cast<std::size_t>(turn % 7), flags);
}

ssize_t faultyrecv(int fd, void* b, std::size_t n, int flags) {
    if (turn++ % 4 == 0) {
        errno = EINTR;
        return -1;
    }
    return sysreal().recv(fd, b, n < 5 ? n : 1 + static_cast<std::size_t>(turn % 5), flags);
}

class tlsfault : public ::testing::Test {
protected:
    void TearDown() override { rig::inner = sysreal(); }
};

TEST_F(tlsfault, shortandinterruptedsocketcallschangenothing) {
    ASSERT_TRUE(testcerts().error.empty()) << testcerts().error;
    outcome get = getrunout(), put = putrunout();
    for (const outcome* o : {&get, &put}) {
        EXPECT_NE(std::find(o->ui.begin(), o->ui.end(), "status:\n  Starting TLS..."), o->ui.end());
        EXPECT_NE(std::find(o->ui.begin(), o->ui.end(), "status:\n  DONE!!!"), o->ui.end());
    }
    ASSERT_EQ(get.files.size(), 1u);
    EXPECT_EQ(get.files.begin()->second, bigmessage(false));
    ASSERT_TRUE(put.files.empty());
    ASSERT_NE(put.secret.find("\r\nDATA\r\n"), std::string::npos);
    struct row {
        const char* what;
        void (*arm)();
    };
    const row rows[] = {
        {"sends", [] { rig::inner.send = faultysend; }},
        {"receives", [] { rig::inner.recv = faultyrecv; }},
        {"both",
         [] {
             rig::inner.send = faultysend;
             rig::inner.recv = faultyrecv;
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rig::inner = sysreal();
        r.arm();
        interrupted = 0;
        outcome g = getrunout(), p = putrunout();
        rig::inner = sysreal();
        EXPECT_TRUE(g == get);
        EXPECT_TRUE(p == put);
        EXPECT_GT(interrupted, 10);
    }
}

}  // namespace
