// SPDX-License-Identifier: MIT
// The line session against scripted servers on loopback: what reaches the user through the
// hooks, what the waits return, and the exact bytes on the wire. Names are looked up only in
// /etc/hosts or through a scripted resolver on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "breakkey.h"
#include "netframe.h"
#include "netsession.h"
#include "resolver.h"
#include "scriptsrv.h"
#include "sockio.h"
#include "stackcfg.h"
#include "sysfault.h"
#include "testca.h"
#include "tlsscript.h"

namespace {

// QUIT accepted by POP3's rule: a reply that begins with "+".
bool plusline(std::string_view line) { return !line.empty() && line[0] == '+'; }

// ---- what the session shows, recorded ----

std::vector<std::string> shown;
// The text hooks store what they are given under a prefix that names the hook, so one list holds
// the texts and their order, and a test can tell a warning box from an error window.
void hstatus(const char* t) { shown.push_back(std::string("status:") + t); }
void hwarnbox(const char* t) { shown.push_back(std::string("warnbox:") + t); }
void htcperr(const char* t) { shown.push_back(std::string("tcperr:") + t); }
void hnote(const char* t) {
    shown.push_back(std::string("note:") + t);
    // A death test runs in a child process whose copy of shown is lost with it, so the text also
    // goes to stderr, the one output EXPECT_EXIT can match.
    std::fprintf(stderr, "%s\n", t);
}
// The pause is recorded but not slept, so a test that expects a pause of 2000 ms does not take
// that long and timed checks measure the network alone.
void hpause(int ms) { shown.push_back("pause:" + std::to_string(ms)); }

// These two leave no trace in the list and return at once, so no test waits for a key.
void hrunend() {}
void hanykey() {}

// The one session of this test program, as a program's run holds it.
netsess sess;

// The whole entry must match, prefix included; a part of a text does not count.
bool hasshown(const std::string& what) {
    for (const auto& s : shown)
        if (s == what) return true;
    return false;
}

// Used for failure messages. The brackets keep entries apart even where a text begins with a line
// break, as the status texts do.
std::string shownlist() {
    std::string all;
    for (const auto& s : shown) all += "[" + s + "] ";
    return all;
}

// A resolver on 127.0.0.1: names ending in ".both.test" have 127.0.0.1 and ::1, every other
// name does not exist.
class minidns {
public:
    minidns() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the kernel picks a free one; getsockname then tells
        // which, for the NAMESERVER line of the test's configuration.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (pipe(stop_) != 0) return;
        th_ = std::thread([this] { serve(); });
    }
    // The byte in the pipe wakes the poll in serve, which returns when the pipe's end reports
    // anything. The descriptors are closed only after the join, since the thread uses them until
    // then.
    ~minidns() {
        (void)!write(stop_[1], "x", 1);
        th_.join();
        for (int fd : {fd_, stop_[0], stop_[1]}) close(fd);
    }
    int port() const { return port_; }
    int queries() const { return queries_; }

private:
    // Runs in its own thread until the stop byte arrives, ten seconds pass without a datagram, or
    // 1000 rounds are done, so a test that goes wrong cannot leave it running for good.
    void serve() {
        for (int i = 0; i < 1000; ++i) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, 10000) <= 0 || p[1].revents) return;
            unsigned char q[512];
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            // The shortest whole question is 17 bytes: 12 of header, 1 for an empty name, 2 of
            // type and 2 of class. Anything shorter is passed over and not counted as a query.
            if (n < 17) continue;
            ++queries_;
            std::string r = answer(q, static_cast<std::size_t>(n));
            sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    }
    // Builds the reply from the question itself: the header and question are copied, so the id
    // matches what the asker expects, then the flags and the answer count are patched and one
    // record is appended if there is one to give.
    static std::string answer(const unsigned char* q, std::size_t n) {
        std::size_t i = 12;
        std::string name;
        // Each label is a length byte followed by its characters. For mail.both.test, i goes 12,
        // 17, 22, 27, where the zero byte stands; the name gathered is "mail.both.test." with a
        // dot after every label, and the question ends before byte 32.
        while (i < n && q[i]) {
            name.append(reinterpret_cast<const char*>(q + i + 1), q[i]).push_back('.');
            i += q[i] + 1u;
        }
        std::size_t qend = i + 5;  // the terminating zero, type and class
        int qtype = q[i + 1] << 8 | q[i + 2];
        // Cutting at the question's end drops whatever the asker put after it, so an answer record
        // appended below stands directly behind the question, where a reader looks for it.
        std::string r(reinterpret_cast<const char*>(q), qend);
        r[2] = static_cast<char>(0x81);  // a response, recursion desired
        bool known = std::string_view(name).ends_with(".both.test.");
        r[3] = static_cast<char>(known ? 0x80 : 0x83);  // recursion available; NXDOMAIN
        // A known name asked for a type other than A (1) or AAAA (28) gets a reply without error
        // and without an answer, which is not the same as a name that does not exist.
        if (!known || (qtype != 1 && qtype != 28)) return r;
        r[7] = 1;  // one answer
        // The bytes c0 0c point back to offset 12, the name in the question, so it is not
        // repeated. Then come the type, class 1 and a lifetime of 0x3c, 60 seconds. The lengths
        // are given because the literals contain zero bytes, at which a plain conversion to string
        // would stop.
        r += std::string("\xc0\x0c\x00", 3) + static_cast<char>(qtype) +
             std::string("\x00\x01\x00\x00\x00\x3c", 6);
        if (qtype == 1) r += std::string("\x00\x04\x7f\x00\x00\x01", 6);
        else r += std::string("\x00\x10", 2) + std::string(15, '\0') + '\x01';
        return r;
    }
    int fd_ = -1, port_ = 0, stop_[2] = {-1, -1};
    int queries_ = 0;
    std::thread th_;
};

// Gives each test a fresh directory for WATTCP.CFG, an empty record and the recording hooks. The
// session is shared by the whole program, so TearDown has to stop it or the next test would
// inherit its connection.
class session : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be an array that can be
        // written to, not a pointer to a literal.
        char tmpl[] = "/tmp/qmsessXXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("WATTCP.CFG", dir_.c_str(), 1);
        shown.clear();
        // The hooks go in before any test calls start, so whatever the stack shows while starting
        // is recorded too.
        framesetui({hstatus, nullptr, htcperr, hwarnbox, hrunend, hanykey, hnote, hpause});
    }
    void TearDown() override {
        // The stack stops while its directory still exists, because stopping is also what writes
        // out a trace.
        netstop(sess);
        unsetenv("WATTCP.CFG");
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!std::system(cmd.c_str());
    }
    // Writes WATTCP.CFG and starts the stack with it.
    void start(const std::string& cfg) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before startnet reads it.
        std::ofstream(dir_ + "/WATTCP.CFG") << cfg;
        startnet(sess);
    }
    std::string dir_;
};

// Opens a connection to srv and takes its greeting.
void greeted(const scriptsrv& srv) {
    // A failed ASSERT here leaves only this helper; the test that called it goes on and fails at
    // its own checks.
    ASSERT_TRUE(openhost(sess, srv.hostport().c_str(), 110));
    ASSERT_EQ(waitopen(sess, 5), netres::ok);
    ASSERT_EQ(waitline(sess, 5), netres::ok);
    char line[linebufsize];
    recvline(sess, line);
    EXPECT_STREQ(line, "+OK hi");
}

// The server stays silent for 3000 ms but the wait may last only SOCKDELAY, 1 second. The upper
// bound of 2500 ms lies below the server's silence, so the server's close cannot be what ended the
// wait.
TEST_F(session, silenceaftergreeting) {
    start("SOCKDELAY=1\n");
    scriptsrv srv([](srvconn& c) {
        c.send("+OK hi\r\n");
        c.silence(3000);
    });
    greeted(srv);
    auto t0 = nowms();
    EXPECT_EQ(waitline(sess, sockdelay(sess)), netres::failed);
    auto took = nowms() - t0;
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 2500);
    EXPECT_STREQ(neterror(sess), "Connection timed out");
    EXPECT_EQ(netstatus(sess), -1);
    // The wait itself shows no error window; the error stays in the session until endreport shows
    // it.
    endreport(sess);
    EXPECT_EQ(shown.back(), "tcperr:Connection timed out");
}

TEST_F(session, nothinglistening) {
    start("SOCKDELAY=1\n");
    std::string host = "127.0.0.1:" + std::to_string(closedport());
    // Opening succeeds even though nobody listens, since it only finds the address and begins the
    // attempt; the refusal comes out in waitopen.
    ASSERT_TRUE(openhost(sess, host.c_str(), 110));
    EXPECT_EQ(waitopen(sess, 5), netres::failed);
    EXPECT_STREQ(neterror(sess), "Remote reset connection");
    endreport(sess);
    EXPECT_EQ(shown.front(), "status:\n  Opening Connection...");
    EXPECT_EQ(shown.back(), "tcperr:Remote reset connection");
}

// An orderly close in place of a reply is not a network error: the wait returns closed, the status
// is 1 rather than -1, and the user gets a warning box instead of the error window.
TEST_F(session, closeinsteadofanswer) {
    start("SOCKDELAY=2\n");
    scriptsrv srv([](srvconn& c) {
        c.send("+OK hi\r\n");
        c.line();
        c.close();
    });
    greeted(srv);
    sendline(sess, "USER %s", "bob");
    EXPECT_EQ(waitline(sess, sockdelay(sess)), netres::closed);
    EXPECT_EQ(netstatus(sess), 1);
    endreport(sess);
    EXPECT_EQ(shown.back(), "warnbox:The Remote Host Closed Prematurely");
    EXPECT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), "USER bob\r\n");
}

// Once the connection is open, a reset during a wait counts as closed, just like an orderly close.
// A refusal while opening is failed instead, though its text also speaks of a reset.
TEST_F(session, resetduringwait) {
    start("SOCKDELAY=2\n");
    scriptsrv srv([](srvconn& c) {
        c.send("+OK hi\r\n");
        c.line();
        c.reset();
    });
    greeted(srv);
    sendline(sess, "STAT");
    EXPECT_EQ(waitline(sess, sockdelay(sess)), netres::closed);
}

// The server writes its lines in tiny segments; each arrives whole, long ones in 511 pieces.
TEST_F(session, linesinsmallsegments) {
    start("SOCKDELAY=5\n");
    const std::string longline(600, 'y');
    scriptsrv srv([&](srvconn& c) {
        int one = 1;
        // Without this the kernel could join the small sends into larger segments, and the line
        // assembly would not be put to the test.
        setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string all = "+OK hi\r\n+OK 2 320\r\n" + longline + "\r\n\r\n.\r\n";
        // Three bytes at a time cut through line ends: the CR of "+OK 2 320" is byte 17, the last
        // of its piece, and the LF begins the next. Pauses follow only the first 20 pieces, which
        // cover the first two lines and 41 characters of the long one, to keep the test short.
        for (std::size_t i = 0; i < all.size(); i += 3) {
            c.send(all.substr(i, 3));
            if (i < 60) c.silence(2);
        }
        // Holds the connection open until QUIT arrives, so the lines are read from a live
        // connection; the script then ends without a reply, which the last wait sees as closed.
        c.line();
    });
    greeted(srv);
    struct want {
        std::string text;
        bool ended;
    };
    // The 600 characters come as 511 and 89, and ended is true only for the piece that reached the
    // line's end. The empty line must arrive as a line of its own, with length 0 and ended true.
    const want wants[] = {{"+OK 2 320", true},
                          {std::string(511, 'y'), false},
                          {std::string(89, 'y'), true},
                          {"", true},
                          {".", true}};
    for (const auto& w : wants) {
        ASSERT_EQ(waitline(sess, 5), netres::ok);
        char line[linebufsize];
        bool ended = true;
        std::size_t n = recvline(sess, line, &ended);
        EXPECT_EQ(std::string(line, n), w.text);
        EXPECT_EQ(ended, w.ended);
    }
    sendline(sess, "QUIT");
    EXPECT_EQ(waitline(sess, 1), netres::closed);
}

// 2048 characters go out as they are; 2049 send nothing and say so; an empty text is CR LF.
TEST_F(session, sendlinelimit) {
    start("SOCKDELAY=5\n");
    scriptsrv srv([](srvconn& c) {
        c.send("+OK hi\r\n");
        for (int i = 0; i < 3; ++i) c.line();
        c.send("+OK\r\n");
        c.line();
    });
    greeted(srv);
    const std::string s2048(2048, 'a'), s2049(2049, 'b');
    EXPECT_EQ(sendline(sess, "%s", s2048.c_str()), 2048);
    EXPECT_EQ(sendline(sess, "%s", s2049.c_str()), 0);
    EXPECT_TRUE(hasshown("note:ERROR: tcp sock_Printf overrun")) << shownlist();
    EXPECT_EQ(sendtext(sess, ""), 0);
    EXPECT_EQ(sendtext(sess, "50% done %s"), 11);
    EXPECT_EQ(waitline(sess, 5), netres::ok);
    netquit(sess, plusline);
    EXPECT_TRUE(srv.done());
    EXPECT_EQ(srv.received(), s2048 + "\r\n\r\n50% done %s\r\nQUIT\r\n");
}

TEST_F(session, quitandserverthatcloses) {
    start("SOCKDELAY=2\n");
    scriptsrv srv([](srvconn& c) {
        c.send("+OK hi\r\n");
        c.line();
        c.send("+OK bye\r\n");
        c.close();
    });
    greeted(srv);
    auto t0 = nowms();
    netquit(sess, plusline);
    EXPECT_LT(nowms() - t0, 1500);
    EXPECT_EQ(netstatus(sess), 1);
    EXPECT_TRUE(quitsent(sess));
    endreport(sess);
    const std::vector<std::string> tail = {"status:\n  Closing Connection...", "status:\n  DONE!!!",
                                           "pause:2000"};
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(shown.end() - 3, shown.end()), tail) << shownlist();
}

TEST_F(session, quitandserverthatnevercloses) {
    start("SOCKDELAY=1\n");
    scriptsrv srv([](srvconn& c) {
        c.send("+OK hi\r\n");
        c.line();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // deaf to our FIN too
    });
    greeted(srv);
    netquit(sess, plusline);
    EXPECT_EQ(netstatus(sess), -1);
    EXPECT_STREQ(neterror(sess), "Connection timed out");
    endreport(sess);
    EXPECT_EQ(shown.back(), "pause:2000");
    EXPECT_TRUE(hasshown("status:\n  DONE!!!"));
    EXPECT_FALSE(hasshown("tcperr:Connection timed out")) << shownlist();
}

// The first line after QUIT is its reply, judged by the dialogue's rule (without one: beginning
// with "+"); a refusal, a close without a word, silence or a line that was already waiting before
// QUIT do not count as answered, whatever the rule.
TEST_F(session, quitanswered) {
    const replyaccept smtp221 = [](std::string_view l) { return l.starts_with("221"); };
    struct cs {
        const char* what;
        std::string early;  // sent before QUIT arrives
        std::string reply;  // sent after it ("": none)
        bool silent;        // then silence instead of a close
        bool answered;
        bool readfirst = false;      // the early bytes are read as a reply first, and are too long
        bool outofstep = false;      // the dialogue has found its replies out of step with its commands
        replyaccept rule = nullptr;  // the dialogue's rule; null: netquit's own
    };
    const cs cases[] = {
        {"+OK", "", "+OK bye\r\n", false, true},
        {"-ERR", "", "-ERR some deleted messages not removed\r\n", false, false},
        {"closed without a reply", "", "", false, false},
        {"silent", "", "", true, false},
        {"a line before QUIT", "-ERR late\r\n", "+OK bye\r\n", false, false},
        // The rest of the long line, passed over by no one, begins with "+" as well.
        {"after a reply too long", std::string(replymax + 4096, '+') + "\r\n", "+OK bye\r\n", false, false,
         true},
        // A message that ended early: the "+OK" may be a line of its rest.
        {"out of step", "", "+OK bye\r\n", false, false, false, true},
        {"221 by the SMTP rule", "", "221 bye\r\n", false, true, false, false, smtp221},
        {"+OK by the SMTP rule", "", "+OK bye\r\n", false, false, false, false, smtp221},
        {"221 by the POP3 rule", "", "221 bye\r\n", false, false},
        {"221 after a reply too long", std::string(replymax + 4096, '2') + "\r\n", "221 bye\r\n", false,
         false, true, false, smtp221},
        {"221 out of step", "", "221 bye\r\n", false, false, false, true, smtp221},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        start("SOCKDELAY=1\n");
        scriptsrv srv([&c](srvconn& s) {
            s.send("+OK hi\r\n" + c.early);
            s.line();
            s.send(c.reply);
            if (c.silent) s.silence(1500);
            s.close();
        });
        greeted(srv);
        if (c.readfirst) {
            char buf[linebufsize];
            EXPECT_EQ(waitreply(sess, 5, buf), netres::toolong);
        }
        if (c.outofstep) netoutofstep(sess);
        netquit(sess, c.rule ? c.rule : plusline);
        EXPECT_EQ(quitanswered(sess), c.answered);
        EXPECT_TRUE(srv.done());
        EXPECT_EQ(srv.received(), "QUIT\r\n");
    }
}

// What stands after the greeting without being asked for: the rest of the greeting's own line end
// is not, any other byte is, and a close is no byte.
TEST_F(session, unasked) {
    struct cs {
        const char* what;
        std::string sent;  // the greeting and what follows it, in one write
        bool close;        // then the server closes
        bool unasked;
        std::string first;  // what of its first line is shown
    };
    const cs cases[] = {
        {"nothing more", "+OK hi\r\n", false, false, ""},
        {"a NUL after the CR", std::string("+OK hi\r\0", 9), false, false, ""},
        {"a lone CR", "+OK hi\r", false, false, ""},
        {"closed", "+OK hi\r\n", true, false, ""},
        {"a second reply", "+OK hi\r\n+OK more\r\n", false, true, "+OK more"},
        {"part of a line", "+OK hi\r\n+O", false, true, "+O"},
        {"a NUL after the whole line end", std::string("+OK hi\r\n\0", 9), false, true, std::string(1, '\0')},
        {"an empty line", "+OK hi\r\n\r\n", false, true, ""},
    };
    for (const cs& c : cases) {
        SCOPED_TRACE(c.what);
        start("SOCKDELAY=2\n");
        scriptsrv srv([&c](srvconn& s) {
            s.send(c.sent);
            if (c.close) {
                s.close();
            } else {
                s.line(3000);
            }
        });
        greeted(srv);
        char buf[linebufsize];
        // The server's one write has arrived whole with the greeting's line.
        EXPECT_EQ(netunasked(sess, buf), c.unasked);
        EXPECT_EQ(std::string(buf, c.first.size()), c.first);
        if (!c.close) sendline(sess, "QUIT");
        netpush(sess);
        EXPECT_TRUE(srv.done());
        netstop(sess);
    }
}

// A server that takes nothing: sendtext gives up after sockdelay and the next wait says so.
TEST_F(session, sendtextthatcannotgo) {
    start("SOCKDELAY=1\n");
    scriptsrv srv([](srvconn& c) {
        int small = 4096;
        // A small receive buffer fills soon when the server does not read, after which the
        // sender's buffers fill as well and nothing more can go.
        setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        c.send("+OK hi\r\n");
        c.silence(8000);
    });
    greeted(srv);
    const std::string chunk(2000, 'z');
    auto t0 = nowms();
    // Sending stops at the first error. The count is only a ceiling, 50000 times 2000 bytes or 100
    // MB, against a loop that would never end if the error did not come.
    for (int i = 0; i < 50000 && neterror(sess)[0] == '\0'; ++i) sendtext(sess, chunk);
    EXPECT_STREQ(neterror(sess), "Connection timed out");
    EXPECT_LT(nowms() - t0, 6000);
    // After the failure sendtext still returns the text's length, so its result does not tell a
    // caller that the connection is dead; the next wait does.
    EXPECT_EQ(sendtext(sess, "after"), 5);
    EXPECT_EQ(waitline(sess, 5), netres::failed);
    endreport(sess);
    EXPECT_EQ(shown.back(), "tcperr:Connection timed out");
}

// Records of every size from 1 to 700 bytes, sent faster than they are read and ended by the
// server's close at once: more than one read's worth is held at a time, lines and their ends are
// split between records, and every line comes whole, in order, before the close is seen.
TEST_F(session, tlsrecordsinaburstthenclose) {
    start("SOCKDELAY=5\n");
    std::snprintf(sess.opt.cafile, sizeof sess.opt.cafile, "%s", testcerts().ca.cert.c_str());
    std::vector<std::string> lines = {"+OK hi"};
    for (int i = 0; i < 600; ++i)
        lines.push_back(std::string(static_cast<std::size_t>(i) % 300, 'a' + i % 26));
    std::string all;
    for (const std::string& l : lines) all += l + "\r\n";
    tlsscript secure([&](tlsside& c) {
        if (!c.starttls(testcerts().good)) return;
        for (std::size_t at = 0, k = 1; at < all.size(); at += k, k = k * 7 % 700 + 1)
            c.send(std::string_view(all).substr(at, k));
        c.close();
    });
    ASSERT_TRUE(openhost(sess, secure.hostport().c_str(), 995));
    ASSERT_EQ(waitopen(sess, 5), netres::ok);
    ASSERT_EQ(nettls(sess, mailproto::pop3), netres::ok) << neterror(sess);
    (void)secure.done(3000);  // all of it on its way (or as much as the socket's buffers hold)
    for (const std::string& want : lines) {
        ASSERT_EQ(waitline(sess, 5), netres::ok) << want.size();
        char line[linebufsize];
        bool ended = false;
        ASSERT_EQ(recvline(sess, line, &ended), want.size());
        EXPECT_TRUE(ended);
        ASSERT_EQ(std::string(line), want);
    }
    EXPECT_EQ(waitline(sess, 5), netres::closed);
}

// The transport is chosen afresh for each connection: after one that ran over TLS, the next one
// is in the clear from its first byte, and a reply to it is read as it came.
TEST_F(session, connectionafteroneovertlsisclear) {
    start("SOCKDELAY=5\n");
    std::snprintf(sess.opt.cafile, sizeof sess.opt.cafile, "%s", testcerts().ca.cert.c_str());
    tlsscript secure([](tlsside& c) {
        if (!c.starttls(testcerts().good)) return;
        c.send("+OK hi\r\n");
        if (c.line() == "NOOP") c.send("+OK secure\r\n");
        c.waiteof();
    });
    ASSERT_TRUE(openhost(sess, secure.hostport().c_str(), 995));
    ASSERT_EQ(waitopen(sess, 5), netres::ok);
    ASSERT_EQ(nettls(sess, mailproto::pop3), netres::ok) << neterror(sess);
    EXPECT_TRUE(netsecure(sess));
    char line[linebufsize];
    ASSERT_EQ(waitreply(sess, 5, line), netres::ok);
    EXPECT_STREQ(line, "+OK hi");
    sendtext(sess, "NOOP");
    ASSERT_EQ(waitreply(sess, 5, line), netres::ok);
    EXPECT_STREQ(line, "+OK secure");

    scriptsrv clear([](srvconn& c) {
        c.send("+OK hi\r\n");
        if (c.line() == "NOOP") c.send("+OK clear\r\n");
        c.line();
    });
    greeted(clear);
    EXPECT_FALSE(netsecure(sess));
    sendtext(sess, "NOOP");
    ASSERT_EQ(waitreply(sess, 5, line), netres::ok);
    EXPECT_STREQ(line, "+OK clear");
    netquit(sess, plusline);
    EXPECT_TRUE(clear.done());
    EXPECT_EQ(clear.received(), "NOOP\r\nQUIT\r\n");
    EXPECT_TRUE(secure.done());
    EXPECT_EQ(secure.secret(), "NOOP\r\n");
    EXPECT_EQ(secure.clear(), "");
}

// A login's secret leaves no copy in the send queue once it has gone out, and the server gets it
// whole: the piecewise AUTH line and a response on a line of its own.
TEST_F(session, sentsecretleavesnocopy) {
    start("SOCKDELAY=5\n");
    std::string got;
    scriptsrv srv([&](srvconn& c) {
        c.send("+OK hi\r\n");
        for (int i = 0; i < 2; ++i) {
            auto l = c.line();
            if (!l) return;
            got += *l + "|";
        }
        c.send("+OK\r\n");
    });
    greeted(srv);
    const std::string secret = "c2VjcmV0IHRva2Vu";
    sendpart(sess, "AUTH PLAIN ");
    sendtext(sess, secret);
    sendsecret(sess, secret);
    ASSERT_EQ(waitline(sess, 5), netres::ok);
    EXPECT_EQ(std::string_view(sess.sq.data, sizeof sess.sq.data).find(secret), std::string_view::npos);
    EXPECT_EQ(std::string_view(sess.sq.data, sizeof sess.sq.data).find("AUTH"), std::string_view::npos);
    ASSERT_TRUE(srv.done());
    EXPECT_EQ(got, "AUTH PLAIN " + secret + "|" + secret + "|");
}

// A listener whose queue is full never answers the attempt.
TEST_F(session, opentimedout) {
    start("SOCKDELAY=1\n");
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A backlog of 0 leaves room for hardly any connection. With the fillers in the queue, Linux
    // drops further attempts without a refusal, so the client hears nothing at all.
    listen(lfd, 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, since a filler that no longer fits in the queue would otherwise hold up
        // the test in connect.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ASSERT_TRUE(openhost(sess, host.c_str(), 110));
    auto t0 = nowms();
    EXPECT_EQ(waitopen(sess, 1), netres::failed);
    EXPECT_GE(nowms() - t0, 1000);
    EXPECT_STREQ(neterror(sess), "Open timed out");
    for (int f : fillers) close(f);
    close(lfd);
}

// With no descriptor left for a socket the attempt cannot even start.
[[noreturn]] void opennosocket() {
    // dup returns the lowest free descriptor, and the limit is one above the highest number
    // allowed. If next is 7, then 0 to 6 are all taken and 7 is forbidden, so the next socket call
    // must fail.
    int next = dup(0);
    close(next);
    rlimit lim{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    setrlimit(RLIMIT_NOFILE, &lim);
    bool ok = openhost(sess, "127.0.0.1:1", 110);
    std::fprintf(stderr, "%s\n", shownlist().c_str());
    std::_Exit(ok ? 1 : 0);
}

TEST_F(session, unabletoconnect) {
    start("SOCKDELAY=1\n");
    // Runs in a child process because the lowered limit would cripple every later test in this
    // program.
    EXPECT_EXIT(opennosocket(), ::testing::ExitedWithCode(0), "warnbox:Unable to Connect to Remote Host");
}

// ---- the break key ----

[[noreturn]] void breakinwait(const scriptsrv& srv) {
    greeted(srv);
    // Raised before the wait begins, so the break is already pending when waitline starts and the
    // test does not depend on timing.
    raise(SIGINT);
    (void)waitline(sess, 10);
    std::_Exit(7);  // not reached: the break ends the program
}

TEST_F(session, breakduringwait) {
    start("SOCKDELAY=10\n");
    scriptsrv srv([](srvconn& c) {
        c.send("+OK hi\r\n");
        c.silence(5000);
    });
    EXPECT_EXIT(breakinwait(srv), ::testing::ExitedWithCode(0), "Terminating program");
    EXPECT_TRUE(srv.done());  // the child's connection was reset, which ends the script at once
}

TEST_F(session, breakduringlookup) {
    minidns dns;
    start("NAMESERVER=127.0.0.1:" + std::to_string(dns.port()) + "\n");
    raise(SIGINT);
    // This name does resolve, as the second lookup shows, so only the pending break can make this
    // one fail. During a lookup the break ends just the lookup, not the program, and is used up by
    // it.
    EXPECT_FALSE(openhost(sess, "mail.both.test", 110));
    const std::vector<std::string> want = {"status:\n  Opening Connection...", "note:Interrupting",
                                           "warnbox:Failed to Resolve Host mail.both.test"};
    EXPECT_EQ(shown, want);
    EXPECT_FALSE(brkpending());
    EXPECT_TRUE(openhost(sess, "mail.both.test", 110));  // the next lookup is not disturbed
}

// A run that ends without closing its connection resets it at exit.
[[noreturn]] void leaveopen(const scriptsrv& srv) {
    greeted(srv);
    // Unlike std::_Exit, this runs the exit handlers and static destructors, as the ordinary end
    // of a program does.
    std::exit(0);
}

TEST_F(session, leftopenisresetatexit) {
    start("SOCKDELAY=2\n");
    std::atomic<int> seen{0};
    scriptsrv srv([&](srvconn& c) {
        c.send("+OK hi\r\n");
        pollfd p{c.fd(), POLLIN, 0};
        char b;
        // The three endings stay apart: a reset makes recv fail and stores its errno, an orderly
        // close or data stores -1, and no event within 5 seconds leaves 0.
        if (poll(&p, 1, 5000) == 1) seen = recv(c.fd(), &b, 1, 0) < 0 ? errno : -1;
    });
    EXPECT_EXIT(leaveopen(srv), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(srv.done());
    EXPECT_EQ(seen.load(), ECONNRESET);
}

// ---- the protocol trace ----

TEST_F(session, trace) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::ofstream("WATTCP.DBG") << "an old trace that must go\n";
    chmod("WATTCP.DBG", 0644);
    start("SOCKDELAY=2\nDEBUG.PROTO=TCP\nDEBUG.MODE=ALL\n");
    scriptsrv srv([](srvconn& c) {
        c.send("+OK hi\r\n");
        c.line();
        c.send("+OK\r\n");
        c.line();
        c.send("+OK in\r\n");
        c.line();
        c.send(std::string(600, 'm') + "\r\n");
        c.line();
        c.send("+OK bye\r\n");
        c.close();
    });
    greeted(srv);
    sendline(sess, "USER %s", "bob");
    ASSERT_EQ(waitline(sess, 2), netres::ok);
    char line[linebufsize];
    recvline(sess, line);
    sendline(sess, "PASS %s", "s3cret word");
    ASSERT_EQ(waitline(sess, 2), netres::ok);
    recvline(sess, line);
    sendpart(sess, "RETR");
    sendtext(sess, " 1\ttab");
    ASSERT_EQ(waitline(sess, 2), netres::ok);
    recvline(sess, line);
    ASSERT_EQ(waitline(sess, 2), netres::ok);
    recvline(sess, line);
    netquit(sess, plusline);  // the reply to QUIT is thrown away, but traced
    netstop(sess);            // writes the trace out
    struct stat st {};
    ASSERT_EQ(stat("WATTCP.DBG", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in("WATTCP.DBG");
    std::vector<std::string> got;
    for (std::string l; std::getline(in, l);) {
        ASSERT_GT(l.size(), 13u) << l;
        EXPECT_EQ(l[2], ':');
        EXPECT_EQ(l[8], '.');
        EXPECT_EQ(l[12], ' ');
        got.push_back(l.substr(13));
    }
    const std::vector<std::string> want = {"< +OK hi",
                                           "> USER bob",
                                           "< +OK",
                                           "> PASS ********",
                                           "< +OK in",
                                           "> RETR",
                                           ">+  1\\x09tab",
                                           "< " + std::string(511, 'm'),
                                           "<+ " + std::string(89, 'm'),
                                           "> QUIT",
                                           "< +OK bye"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(chdir(cwd), 0);
}

TEST_F(session, tracefilethatcannotbemade) {
    // Written here and not through start, because startnet ends the process and so may run only
    // inside the death test's child.
    std::ofstream(dir_ + "/WATTCP.CFG") << "DEBUG.PROTO=ALL\nDEBUG.FILE=" + dir_ + "/no/such/dir.dbg\n";
    EXPECT_EXIT((void)startnet(sess), ::testing::ExitedWithCode(3), "ERROR:unable to open debug file!");
}

// ---- finding the host ----

TEST_F(session, hostsnotfound) {
    minidns dns;
    start("SOCKDELAY=2\nNAMESERVER=127.0.0.1:" + std::to_string(dns.port()) + "\n");
    const char* hosts[] = {"nosuch.invalid", "nosuch.invalid:2525", "127.0.1",
                           "1.2.3.4.5",      "256.1.1.1",           "[::1:2525"};
    for (const char* h : hosts) {
        SCOPED_TRACE(h);
        shown.clear();
        EXPECT_FALSE(openhost(sess, h, 110));
        EXPECT_EQ(shown.back(), std::string("warnbox:Failed to Resolve Host ") + h);
    }
    // At least one name must have reached the scripted server; otherwise the failures could come
    // from a lookup that never asked.
    EXPECT_GE(dns.queries(), 1);
}

TEST_F(session, nameserverthatdoesnotanswer) {
    // A closed UDP port, so the question is refused or lost. Either way the lookup has to end
    // within 4.5 seconds and read to the user like a name that does not exist.
    start("SOCKDELAY=1\nNAMESERVER=127.0.0.1:" + std::to_string(closedport(SOCK_DGRAM)) + "\n");
    auto t0 = nowms();
    EXPECT_FALSE(openhost(sess, "nosuch.invalid", 110));
    EXPECT_LT(nowms() - t0, 4500);
    EXPECT_EQ(shown.back(), "warnbox:Failed to Resolve Host nosuch.invalid");
}

// A name server that takes the question and never answers: DOMAINTO ends the lookup.
TEST_F(session, lookuplimit) {
    int deaf = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(deaf, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(deaf, reinterpret_cast<sockaddr*>(&a), &len);
    // SOCKDELAY is set far higher, to 30, so an end between 1 and 2.5 seconds can only come from
    // DOMAINTO.
    start("SOCKDELAY=30\nDOMAINTO=1\nNAMESERVER=127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n");
    auto t0 = nowms();
    EXPECT_FALSE(openhost(sess, "mail.both.test", 110));
    auto took = nowms() - t0;
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 2500);
    EXPECT_EQ(shown.back(), "warnbox:Failed to Resolve Host mail.both.test");
    close(deaf);
}

TEST_F(session, hostsfound) {
    // No name server can be reached here, so localhost has to come from /etc/hosts and the other
    // forms have to be read as addresses.
    start("SOCKDELAY=2\nNAMESERVER=127.0.0.1:" + std::to_string(closedport(SOCK_DGRAM)) + "\n");
    scriptsrv srv([](srvconn& c) {
        c.send("+OK hi\r\n");
        c.line(2000);
    });
    scriptsrv srv6(
        [](srvconn& c) {
            c.send("+OK hi\r\n");
            c.line(2000);
        },
        true);
    const std::string p = std::to_string(srv.port()), p6 = std::to_string(srv6.port());
    const std::string hosts[] = {"localhost:" + p, "[127.0.0.1]:" + p, "127.0.0.1:" + p, " 127.0.0.1 :" + p,
                                 "[::1]:" + p6};
    for (const auto& h : hosts) {
        SCOPED_TRACE(h);
        ASSERT_TRUE(openhost(sess, h.c_str(), 110)) << shownlist();
        EXPECT_EQ(waitopen(sess, 2), netres::ok);
        EXPECT_EQ(waitline(sess, 2), netres::ok);
        sendline(sess, "QUIT");
        // The server never answers QUIT. This wait succeeds because the greeting was waited for
        // but not taken with recvline, so that line is still there.
        EXPECT_EQ(waitline(sess, 2), netres::ok);
    }
    EXPECT_TRUE(srv.done());
    EXPECT_EQ(srv.connections(), 4);
    EXPECT_EQ(srv6.connections(), 1);
}

// IPv4 first: refused there, the IPv6 address of the same name is tried within the same wait.
TEST_F(session, addressestriedinturn) {
    minidns dns;
    start("SOCKDELAY=2\nNAMESERVER=127.0.0.1:" + std::to_string(dns.port()) + "\n");
    scriptsrv srv6(
        [](srvconn& c) {
            c.send("+OK v6\r\n");
            c.line(2000);
        },
        true);
    std::string host = "mail.both.test:" + std::to_string(srv6.port());
    ASSERT_TRUE(openhost(sess, host.c_str(), 110)) << shownlist();
    ASSERT_EQ(waitopen(sess, 2), netres::ok);
    ASSERT_EQ(waitline(sess, 2), netres::ok);
    char line[linebufsize];
    recvline(sess, line);
    EXPECT_STREQ(line, "+OK v6");
    netstop(sess);
    // Now neither address has a listener, so the attempt fails only after both were refused, with
    // the same text as for a single address.
    host = "mail.both.test:" + std::to_string(closedport());
    ASSERT_TRUE(openhost(sess, host.c_str(), 110));
    EXPECT_EQ(waitopen(sess, 2), netres::failed);
    EXPECT_STREQ(neterror(sess), "Remote reset connection");
}

TEST(hostport, split) {
    struct splitcase {
        const char* text;
        bool split;
        const char* host;
        int port;
    };
    const splitcase cases[] = {
        {"mail.example.org", false, "", 0},
        {"mail.example.org:2525", true, "mail.example.org", 2525},
        {"10.0.0.1:110", true, "10.0.0.1", 110},
        {"[::1]:1100", true, "[::1]", 1100},
        {"[127.0.0.1]:25", true, "[127.0.0.1]", 25},
        {"::1", false, "", 0},
        {"fe80::1:25", false, "", 0},
        {"[::1]", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65535", true, "host", 65535},
        {"host:65536", false, "", 0},
        {"host:", false, "", 0},
        {"host:25x", false, "", 0},
        {"a:b:25", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The starting values prove that a refused text leaves both results untouched, so a caller
        // can set its defaults first.
        std::string_view host = "unchanged";
        std::uint16_t port = 7;
        EXPECT_EQ(splitport(c.text, host, port), c.split);
        EXPECT_EQ(host, c.split ? c.host : "unchanged");
        EXPECT_EQ(port, c.split ? c.port : 7);
    }
}

// Three verdicts: good is a usable address; bad is numeric text, or none, that is not four numbers
// up to 255; no is anything to be treated as a name. Short forms such as 127.0.1, which some C
// library functions accept, are bad here. An opening bracket may lack its partner, but a stray
// closing one in front is bad.
TEST(hostport, dotted) {
    struct dotcase {
        const char* text;
        dotted kind;
        const char* addr;
    };
    const dotcase cases[] = {
        {"127.0.0.1", dotted::good, "127.0.0.1"},
        {"[10.1.2.3]", dotted::good, "10.1.2.3"},
        {"[10.1.2.3", dotted::good, "10.1.2.3"},
        {" 192.168.0.9 ", dotted::good, "192.168.0.9"},
        {"127.0.1", dotted::bad, ""},
        {"127", dotted::bad, ""},
        {"1.2.3.4.5", dotted::bad, ""},
        {"1..2.3", dotted::bad, ""},
        {"300.1.1.1", dotted::bad, ""},
        {"]1.2.3.4", dotted::bad, ""},
        {"", dotted::bad, ""},
        {"mail.example.org", dotted::no, ""},
        {"1.2.3.4a", dotted::no, ""},
        {"::1", dotted::no, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        in_addr a{};
        EXPECT_EQ(dottedaddr(c.text, a), c.kind);
        if (c.kind == dotted::good) {
            char buf[INET_ADDRSTRLEN];
            EXPECT_STREQ(inet_ntop(AF_INET, &a, buf, sizeof buf), c.addr);
        }
    }
}

// What the user sees when the network reports a failed attempt: its text in the error window and,
// for a report of an unreachable destination, the stack's own "ICMP:" line. The report is made up
// through the seam, since loopback never sends one.
int madeuperr = 0;
// Stands in for getsockopt and answers only the question for a socket's pending error; every other
// option goes to the real call, so the rest of the session works as usual.
int reporterr(int fd, int level, int name, void* value, socklen_t* len) {
    if (level == SOL_SOCKET && name == SO_ERROR && *len >= sizeof(int)) {
        std::memcpy(value, &madeuperr, sizeof(int));
        return 0;
    }
    return sysreal().getsockopt(fd, level, name, value, len);
}

TEST_F(session, networkreportsofafailedattempt) {
    struct errcase {
        int err;
        const char* text;
        bool icmp;
    };
    const errcase cases[] = {
        {ECONNREFUSED, "Remote reset connection", false},
        {ENETUNREACH, "Network Unreachable", true},
        {EHOSTUNREACH, "Host Unreachable", true},
        {EPROTO, "Protocol Unreachable", true},
        {EMSGSIZE, "Fragmentation needed and DF set", true},
        {EOPNOTSUPP, "Source Route Failed", true},
        {ETIMEDOUT, "Timeout, aborting", false},
        {EACCES, "Host refused connection", false},
    };
    start("SOCKDELAY=2\n");
    // A real listener, so the attempt does complete and the session comes to ask for its result,
    // which is then replaced by the made-up error.
    scriptsrv srv([](srvconn& c) { c.silence(500); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        shown.clear();
        madeuperr = c.err;
        systab().getsockopt = reporterr;
        ASSERT_TRUE(openhost(sess, srv.hostport().c_str(), 110));
        EXPECT_EQ(waitopen(sess, 2), netres::failed);
        // Put back as soon as the attempt has ended, so that no later connection gets the made-up
        // error.
        systab().getsockopt = sysreal().getsockopt;
        EXPECT_STREQ(neterror(sess), c.text);
        // Compared with the expected flag, so the test also fails when an "ICMP:" line appears for
        // an error that should not have one.
        EXPECT_EQ(hasshown(std::string("note:ICMP: ") + c.text), c.icmp) << shownlist();
        endreport(sess);
        EXPECT_EQ(shown.back(), std::string("tcperr:") + c.text);
    }
}

}  // namespace
