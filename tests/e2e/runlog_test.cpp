// SPDX-License-Identifier: MIT
// The run's log to syslog through a datagram socket the test binds and names with LOG =
// syslog:PATH: the end line of a fetch and of a delivery, a failure's line with the server's
// hostile text escaped and no secret, --syslog beside LOG without a second line, and the run
// unharmed when the socket is missing or full (one warning at most, no wait).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "netcfg.h"
#include "piperun.h"
#include "popsrv.h"
#include "scriptsrv.h"
#include "smtpsrv.h"
#include "tmptree.h"

namespace {

constexpr int runms = 15000;        // the longest one run may take
constexpr int datagramsmax = 4096;  // more than any run sends, or a full socket holds

// A bound AF_UNIX datagram socket, in the place syslog's would be.
struct logsink {
    int fd = -1;
    std::string path;

    explicit logsink(const std::string& at) : path(at) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    }
    ~logsink() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    logsink(const logsink&) = delete;
    logsink& operator=(const logsink&) = delete;

    // Every datagram that has come, in order.
    std::vector<std::string> lines() {
        std::vector<std::string> got;
        char buf[4096];
        for (int i = 0; i < datagramsmax; ++i) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0) break;
            got.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
};

// The text behind the line's head as RFC 3164 has it, "<PRI>Mmm dd hh:mm:ss TAG[PID]: "; "" when
// the head is not there.
std::string body(const std::string& line, int pri, const std::string& tag) {
    const std::string start = "<" + std::to_string(pri) + ">";
    if (line.rfind(start, 0) != 0) return "";
    const std::string stamp = line.substr(start.size(), 16);  // "Jan  2 16:20:00 "
    const std::string form = "Aaa dD DD:DD:DD ";
    if (stamp.size() != form.size()) return "";
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char c = stamp[i], f = form[i];
        const bool good = f == 'A'   ? std::isupper(static_cast<unsigned char>(c))
                          : f == 'a' ? std::islower(static_cast<unsigned char>(c))
                          : f == 'D' ? std::isdigit(static_cast<unsigned char>(c))
                          : f == 'd' ? c == ' ' || std::isdigit(static_cast<unsigned char>(c))
                                     : c == f;
        if (!good) return "";
    }
    std::size_t at = start.size() + form.size();
    if (line.compare(at, tag.size() + 1, tag + "[") != 0) return "";
    at += tag.size() + 1;
    const std::size_t digits = at;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == digits || line.compare(at, 3, "]: ") != 0) return "";
    return line.substr(at + 3);
}

popscript twomessages() {
    popscript s;
    s.msgs = {"Subject: one\r\n\r\nfirst\r\n", "Subject: two\r\n\r\nsecond\r\n"};
    return s;
}

pipeout runprog(const tmptree& t, const std::string& prog, std::vector<std::string> args = {}) {
    return piperun(progpipe(t, prog, std::move(args)), runms);
}

}  // namespace

// A fetch: one line at its end, at LOG_MAIL | LOG_INFO, with what it stored and the host.
// A refused login with hostile text: the failure's line (LOG_ERR) with the reply escaped, then
// the end (LOG_WARNING) with 77 and its words; the password in neither; --syslog beside LOG
// sends each line once.
TEST(runlog, fetchandfailure) {
    struct row {
        const char* what;
        popscript plan;
        std::vector<std::string> args;
        int code;
        std::vector<std::pair<int, std::string>> lines;  // PRI and the text after the head; $H the host
    };
    popscript refused = twomessages();
    refused.passreply = "-ERR \x1b]0;owned\x07 bad \\ password";
    const row rows[] = {
        {"stored",
         twomessages(),
         {},
         0,
         {{22, "end exit=0 why=\"done\" stored=2 kept=0 oversized=0 host=$H"}}},
        {"refused",
         refused,
         {"--syslog"},
         77,
         {{19,
           "failure: I sent \"PASS <your password>\", I should have received a reply like \"+OK Login "
           "accepted\", instead I received \"-ERR \\x1b]0;owned\\x07 bad \\x5c password\""},
          {20, "end exit=77 why=\"the login was refused\" stored=0 kept=0 oversized=0 host=$H"}}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        scriptsrv srv(popserve(c.plan));
        tmptree t;
        writegettree(t, srv.hostport(), false);
        logsink sink(t.at("log.sock"));
        t.write("MAILOPT.CFG", "LOG = syslog:" + sink.path + "\n", 0600);
        pipeout out = runprog(t, "mailget", c.args);
        EXPECT_EQ(out.code, c.code) << out.err;
        EXPECT_EQ(t.mailfiles("in").size(), c.code == 0 ? 2u : 0u);
        std::vector<std::string> got = sink.lines();
        ASSERT_EQ(got.size(), c.lines.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::string want = c.lines[i].second;
            if (auto at = want.find("$H"); at != std::string::npos) want.replace(at, 2, srv.hostport());
            EXPECT_EQ(body(got[i], c.lines[i].first, "mailget"), want) << got[i];
            EXPECT_EQ(got[i].find("pop pass"), std::string::npos);
            EXPECT_EQ(got[i].find('\x1b'), std::string::npos);
        }
    }
}

// A delivery: the files sent, returned and still queued in the end line.
TEST(runlog, delivery) {
    scriptsrv srv(smtpserve(smtpscript{}));
    tmptree t;
    writestack(t);
    t.mkdir("q");
    t.write("q/a.SMT", "rcpt@example.test\r\nunused\r\nSubject: queued\r\n\r\nthe body\r\n");
    cfgfields f;
    f.popacct = "joe@pop.example.test";
    f.smtphost = srv.hostport();
    f.smtpfiles = t.at("q");
    writepopcfg(t, f);
    logsink sink(t.at("log.sock"));
    t.write("MAILOPT.CFG", "LOG = syslog:" + sink.path + "\n", 0600);
    pipeout out = runprog(t, "mailput");
    EXPECT_EQ(out.code, 0) << out.err;
    std::vector<std::string> got = sink.lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(body(got[0], 22, "mailput"),
              "end exit=0 why=\"done\" sent=1 returned=0 kept=0 host=" + srv.hostport())
        << got[0];
}

// A socket that is not there, or one whose queue is full: the run does as it would without the
// log, at once, with one warning on standard error however many lines it could not send.
TEST(runlog, socketmissingorfull) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "missing");
        popscript plan = twomessages();
        plan.passreply = "-ERR no";
        scriptsrv srv(popserve(plan));
        tmptree t;
        writegettree(t, srv.hostport(), false);
        const std::string path = t.at("log.sock");
        logsink sink(full ? path : t.at("other.sock"));
        if (full) {
            int w = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            path.copy(a.sun_path, sizeof a.sun_path - 1);
            ASSERT_EQ(::connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            int sent = 0;
            while (sent < datagramsmax && ::send(w, "filler", 6, 0) == 6) ++sent;
            ::close(w);
            ASSERT_LT(sent, datagramsmax) << "the socket never filled";
        }
        t.write("MAILOPT.CFG", "LOG = syslog:" + path + "\n", 0600);
        auto start = std::chrono::steady_clock::now();
        pipeout out = runprog(t, "mailget");
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out.code, 77) << out.err;
        EXPECT_LT(took, std::chrono::seconds(5));
        const std::string warning =
            "mailget: the run's log cannot go to syslog at " + path + ": " +
            (full ? "Resource temporarily unavailable" : "No such file or directory") + ".\n";
        EXPECT_EQ(
            out.err,
            warning +
                "mailget: The remote POP server is having problems understanding me: I sent \"PASS <your "
                "password>\", I should have received a reply like \"+OK Login accepted\", instead I "
                "received \"-ERR no\".\n");
        ASSERT_TRUE(srv.done());
        EXPECT_EQ(srv.received(), "USER joe\r\nPASS pop pass\r\nQUIT\r\n");
    }
}
