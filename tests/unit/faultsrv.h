// SPDX-License-Identifier: MIT
// The mailboxes and the two runs of the fault tests: mailget's run against a POP3 mailbox
// that deletes only at QUIT, as a real server does, and mailput's run against an SMTP server
// that takes everything. Each run happens in a child through the fault rig.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "netcfg.h"
#include "config.h"
#include "faultrig.h"
#include "getrun.h"
#include "netframe.h"
#include "netsession.h"
#include "putrun.h"
#include "randdraw.h"
#include "popsrv.h"
#include "scriptsrv.h"
#include "smtpsrv.h"
#include "tmptree.h"

namespace rig {

constexpr int srvwaitms = 10000;   // a client silent this long has stopped
constexpr std::uint32_t seed = 7;  // the draws of the message names, the same in every run

// A message as a stored file holds it (CR LF lines), and as the server sends it (dot-stuffed).
inline std::string stuffed(const std::string& stored) {
    std::string out;
    std::size_t at = 0;
    while (at < stored.size()) {
        std::size_t end = stored.find("\r\n", at);
        std::string l = stored.substr(at, end - at);
        if (!l.empty() && l[0] == '.') out += '.';
        out += l + "\r\n";
        at = end + 2;
    }
    return out;
}

// A mailbox whose deletions take effect only at QUIT. LIST gives the stored sizes; its CAPA may
// offer UIDL, and each message's id stays from session to session.
struct popbox {
    std::mutex mu;
    std::vector<std::string> msgs;  // stored form
    std::vector<bool> gone;
    std::string received;           // every byte of every connection
    std::vector<std::string> ends;  // per connection: "quit", "reset" or "eof"
    bool quitrefused = false;       // QUIT is answered "-ERR" and deletes nothing
    bool uidl = false;              // CAPA lists UIDL
    bool pipelining = false;        // CAPA lists PIPELINING (neither: CAPA is not known)

    int waiting() {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (bool b : gone) n += b ? 0 : 1;
        return n;
    }

    // One session of the one POP3 server over what the box holds at its start.
    void serve(srvconn& c) {
        std::vector<std::size_t> live;
        std::vector<std::size_t> marked;
        popscript p;
        {
            std::lock_guard<std::mutex> g(mu);
            std::size_t octets = 0;
            p.list = "+OK\r\n";
            p.uidl = "+OK\r\n";
            for (std::size_t i = 0; i < msgs.size(); ++i) {
                if (gone[i]) continue;
                live.push_back(i);
                octets += msgs[i].size();
                p.msgs.push_back(stuffed(msgs[i]));
                p.retrreplies.push_back("+OK message follows");
                const std::string n = std::to_string(live.size());
                p.list += n + " " + std::to_string(msgs[i].size()) + "\r\n";
                p.uidl += n + " uid-" + std::to_string(i) + "\r\n";
            }
            p.list += ".\r\n";
            p.uidl += ".\r\n";
            p.statreply = "+OK " + std::to_string(live.size()) + " " + std::to_string(octets);
        }
        if (uidl || pipelining)
            p.capa = std::string("+OK\r\n") + (uidl ? "UIDL\r\n" : "") +
                     (pipelining ? "PIPELINING\r\n" : "") + ".\r\n";
        p.greeting = "+OK hi";
        p.passreply = "+OK";
        p.quitreply = quitrefused ? "-ERR not now" : "+OK bye";
        p.linems = srvwaitms;
        bool quit = false;
        p.atdele = [&](int k) {
            if (k >= 1 && static_cast<std::size_t>(k) <= live.size())
                marked.push_back(live[static_cast<std::size_t>(k - 1)]);
        };
        p.before = [&](const std::string& cmd) {
            if (cmd != "QUIT") return;
            quit = true;
            std::lock_guard<std::mutex> g(mu);
            if (!quitrefused)
                for (std::size_t i : marked) gone[i] = true;
        };
        popserve(p)(c);
        std::lock_guard<std::mutex> g(mu);
        received += c.got();
        ends.push_back(quit ? "quit" : c.wasreset() ? "reset" : "eof");
    }
};

// An SMTP server that accepts every command and message; with chunking, it offers PIPELINING and
// CHUNKING to EHLO and takes BDAT chunks of whole lines.
struct smtpbox {
    std::mutex mu;
    std::string received;
    std::vector<std::string> ends;
    bool chunking = false;

    // One session of the one SMTP server.
    void serve(srvconn& c) {
        smtpscript p;
        p.greeting = "220 hi";
        p.ehlo = chunking ? "250-hi\r\n250-PIPELINING\r\n250 CHUNKING" : "250 ok";
        p.linems = srvwaitms;
        bool quit = false;
        p.before = [&quit](const std::string& w) { quit = quit || w == "QUIT"; };
        smtpserve(p)(c);
        std::lock_guard<std::mutex> g(mu);
        received += c.got();
        ends.push_back(quit ? "quit" : c.wasreset() ? "reset" : "eof");
    }
};

// The files of dir by name, contents and all, without the run lock that mailget and mailput leave there.
inline std::map<std::string, std::string> files(const std::string& dir) {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name == ".mailget.lock" || name == ".mailput.lock") continue;
        std::ifstream in(e.path(), std::ios::binary);
        all[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

inline std::string canonical(const std::string& p) { return std::filesystem::canonical(p).string(); }

// Three messages: a short one with stuffed lines, one of several write buffers, and one large
// enough to be handed to the writeback on its way.
inline std::vector<std::string> threemessages() {
    std::string small = "Subject: one\r\n\r\n.a stuffed line\r\n..two dots\r\nend\r\n";
    std::string mid = "Subject: two\r\n\r\n";
    for (int i = 0; mid.size() < 200 * 1024; ++i)
        mid += "line " + std::to_string(i) + std::string(60, 'm') + "\r\n";
    std::string large = "Subject: three\r\n\r\n";
    for (int i = 0; large.size() < 1100 * 1024; ++i)
        large += std::string(76, static_cast<char>('a' + i % 26)) + "\r\n";
    return {small, mid, large};
}

// A run in a child with the settings of tree t, POP.CFG loaded as both programs load it (the
// password as the file holds it: the login's preparation unscrambles it); with record false, the
// calls are not recorded.
inline runout runwith(const tmptree& t, void (*go)(config&), bool record = true) {
    return inchild(t.at("record"), [&t, go, record] {
        recording = record;
        setenv("POP.CFG", t.path().c_str(), 1);
        setenv("WATTCP.CFG", t.path().c_str(), 1);
        config cfg;
        char path[cfgpathsize];
        if (loadconfig(cfg, path, false) != cfgload::good) hwarnbox("POP.CFG not loaded");
        else go(cfg);
    });
}

// mailget's run in a child against a POP3 box; popplace is the canonical maildir. With piped or
// journal, MAILOPT.CFG has POP3.CAPA on and the box's CAPA offers PIPELINING (the pipelined fetch)
// or UIDL (the fetch journal).
struct getscene {
    tmptree t;
    std::string maildir;
    popbox box;
    scriptsrv srv{[this](srvconn& c) { box.serve(c); }};

    explicit getscene(std::vector<std::string> msgs, bool piped = false, bool journal = false) {
        box.pipelining = piped;
        box.uidl = journal;
        if (piped || journal) t.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
        box.msgs = std::move(msgs);
        box.gone.assign(box.msgs.size(), false);
        t.mkdir("mail");
        maildir = canonical(t.at("mail"));
        cfgfields f;
        f.popacct = "user@" + srv.hostport();
        f.poppass = "secret";
        f.popplace = maildir;
        writepopcfg(t, f);
        writestack(t);
    }

    // With record false, the calls are not recorded (a run that writes many megabytes is quicker).
    runout run(bool record = true) {
        runout r = runwith(
            t,
            [](config& cfg) {
                randseed(seed);
                getrun(cfg);
            },
            record);
        (void)srv.done(srvwaitms);
        return r;
    }
};

// mailput's run in a child with one queued file.
struct putscene {
    tmptree t;
    std::string queuedir;
    std::string queued;  // the file's contents
    smtpbox box;
    scriptsrv srv{[this](srvconn& c) { box.serve(c); }};

    // With chunking, MAILOPT.CFG asks for EHLO and the server offers CHUNKING.
    explicit putscene(bool chunking = false) {
        box.chunking = chunking;
        if (chunking) t.write("MAILOPT.CFG", "SMTP.EHLO = on\n", 0600);
        t.mkdir("out");
        queuedir = canonical(t.at("out"));
        queued = "rcpt@test\r\nunused\r\nSubject: queued\r\n\r\n";
        for (int i = 0; queued.size() < 100 * 1024; ++i)
            queued += (i % 7 == 0 ? "." : "") + std::string("body ") + std::to_string(i) +
                      std::string(50, 'q') + "\r\n";
        t.write("out/A.SMT", queued);
        cfgfields f;
        f.smtphost = srv.hostport();
        f.smtpfiles = queuedir;
        writepopcfg(t, f);
        writestack(t);
    }

    runout run() {
        runout r = runwith(t, [](config& cfg) {
            static netsess sess;
            startnet(sess);
            putrun(sess, cfg);
        });
        (void)srv.done(srvwaitms);
        return r;
    }
};

}  // namespace rig
