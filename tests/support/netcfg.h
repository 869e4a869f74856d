// SPDX-License-Identifier: MIT
// The files a network program reads at start, written into a test's own directory.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "piperun.h"
#include "ptyterm.h"
#include "tmptree.h"

struct cfgfields {
    std::string popacct;
    int askpass = 0;
    std::string poppass;
    std::string popplace;
    std::string smtphost;
    std::string smtphello = "client.test";
    std::string smtpfiles;
    std::string smtpret = "me@client.test";
};

// The bytes of POP.CFG for f, built here rather than by the code under test: each value as given,
// zeros behind it (a value as long as its field has no terminator, for the tests that need one),
// the password scrambled.
inline std::string popcfgbytes(const cfgfields& f) {
    config cfg;
    std::memset(&cfg, 0, sizeof cfg);
    auto put = [](char* field, std::size_t size, const std::string& v) {
        std::memcpy(field, v.data(), std::min(size, v.size()));
    };
    put(cfg.popacct, sizeof cfg.popacct, f.popacct);
    cfg.askpass.set(static_cast<std::int16_t>(f.askpass));
    put(cfg.poppass, sizeof cfg.poppass, f.poppass);
    put(cfg.popplace, sizeof cfg.popplace, f.popplace);
    put(cfg.smtphost, sizeof cfg.smtphost, f.smtphost);
    put(cfg.smtphello, sizeof cfg.smtphello, f.smtphello);
    put(cfg.smtpfiles, sizeof cfg.smtpfiles, f.smtpfiles);
    put(cfg.smtpret, sizeof cfg.smtpret, f.smtpret);
    cryptic(cfg.poppass);
    return std::string(reinterpret_cast<const char*>(&cfg), sizeof cfg);
}

// POP.CFG in the tree, readable by its owner only as the setup program leaves it, unless a test
// runs a program as another user.
inline void writepopcfg(const tmptree& t, const cfgfields& f, int mode = 0600) {
    t.write("POP.CFG", popcfgbytes(f), mode);
}

// The network settings: a name server on loopback where nothing answers, short lookups, and
// whatever the test adds.
inline void writestack(const tmptree& t, const std::string& extra = "SOCKDELAY=5\n") {
    t.write("WATTCP.CFG", "NAMESERVER=127.0.0.1\nDOMAINTO=3\n" + extra);
}

// A program run in the tree: POP.CFG and WATTCP.CFG found there, the tree the current directory.
inline termopts progopts(const tmptree& t, const std::string& prog) {
    termopts o;
    o.prog = prog;
    o.env = {"POP.CFG=" + t.path(), "WATTCP.CFG=" + t.path()};
    o.cwd = t.path();
    return o;
}

// The same on pipes, with the program's arguments.
inline pipeopts progpipe(const tmptree& t, const std::string& prog, std::vector<std::string> args = {}) {
    pipeopts o;
    o.prog = prog;
    o.args = std::move(args);
    o.env = {"POP.CFG=" + t.path(), "WATTCP.CFG=" + t.path()};
    o.cwd = t.path();
    return o;
}

// What a message stored from a server holds when its file had LF line ends: its lines with CR LF.
inline std::string crlf(const std::string& lf) {
    std::string out;
    out.reserve(lf.size() + lf.size() / 20);
    for (char ch : lf) {
        if (ch == '\n') out += '\r';
        out += ch;
    }
    return out;
}

// A queued message: its recipient and its lines as the server should store them.
struct queued {
    std::string rcpt;
    std::vector<std::string> lines;
};

// The queue file of a message, with the line end given.
inline std::string queuebytes(const queued& m, const char* eol) {
    std::string b = m.rcpt + eol + "unused second line" + eol;
    for (const std::string& l : m.lines) b += l + eol;
    return b;
}

// What the server stores of it, with LF line ends.
inline std::string storedtext(const queued& m) {
    std::string b;
    for (const std::string& l : m.lines) b += l + "\n";
    return b;
}

// The value of the X-Qm-Id header by which the tests tell their stored messages apart.
inline std::string qmidof(const std::string& msg) {
    auto at = msg.find("\nX-Qm-Id: ");
    if (at == std::string::npos) return "";
    at += 10;
    return msg.substr(at, msg.find('\n', at) - at);
}

// A tree for a mailget run against joe's mailbox at hostport (with the password "pop pass"), the
// mail going to tree/in; with capa, MAILOPT.CFG asks for the server's capabilities.
inline void writegettree(const tmptree& t, const std::string& hostport, bool capa) {
    writestack(t, "SOCKDELAY=30\n");
    t.mkdir("in");
    if (capa) t.write("MAILOPT.CFG", "POP3.CAPA = on\n", 0600);
    cfgfields f;
    f.popacct = "joe@" + hostport;
    f.poppass = "pop pass";
    f.popplace = t.at("in");
    writepopcfg(t, f);
}
