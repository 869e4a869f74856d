// SPDX-License-Identifier: MIT
// The scripted POP3 server: one loop over the client's commands, each answered as the data says.
#include "popsrv.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

namespace {

constexpr std::size_t commandsmin = 100;  // commands of one connection beyond the messages' own
constexpr int silentms = 4000;            // a server that stays silent outlasts the client's wait

const saslreplies popsasl = {"+ ", "+OK Logged in", "-ERR [AUTH] Invalid credentials", "-ERR protocol"};

std::string word(const std::string& cmd) { return cmd.substr(0, cmd.find(' ')); }

// The connection as the script writes to it: with batch, replies are held until no command waits
// unread, and go before anything else the script does to the connection.
struct batched {
    scriptside& c;
    bool batch;
    std::string held;
    void send(std::string_view bytes) {
        held += bytes;
        if (!batch || !c.hasline()) flush();
    }
    void flush() {
        if (!held.empty()) c.send(held);
        held.clear();
    }
    void silence(int ms) {
        flush();
        c.silence(ms);
    }
    void close() {
        flush();
        c.close();
    }
    bool waiteof(int ms) {
        flush();
        return c.waiteof(ms);
    }
    void flood(std::string_view chunk, std::size_t limit, int ms, std::string_view until) {
        flush();
        c.flood(chunk, limit, ms, until);
    }
    // Held replies stand only while a whole command waits, which this then returns at once.
    std::optional<std::string> line(int ms) { return c.line(ms); }
};

void run(scriptside& conn, const popscript& s) {
    batched c{conn, s.batch, {}};
    auto lateat = [&](const std::string& what) {
        if (s.late == what) c.silence(s.latems);
    };
    auto hook = [](const std::function<void(const std::string&)>& f, const std::string& what) {
        if (f) f(what);
    };
    // A reply to cmd: text (one line without its end, or a whole listing), and stray.
    auto answer = [&](const std::string& cmd, const std::string& text, bool listing = false) {
        std::string behind = cmd == s.straycmd ? s.stray : "";
        if (listing) return c.send(text + behind);
        if (s.lfpause == 0) return c.send(text + s.eol + behind);
        c.send(text + s.eol);
        c.silence(s.lfpause);
        c.send("\n" + behind);
    };
    if (s.tls.implicit && !meettls(conn, s.tls, s.greeting + "\r\n", s.linems)) return;
    hook(s.before, "greeting");
    lateat("greeting");
    answer("greeting", s.greeting);
    if (s.greeting[0] != '+') {
        c.waiteof(3000);
        return;
    }
    const std::size_t commandsmax = 3 * s.msgs.size() + commandsmin;
    for (std::size_t n = 0; n < commandsmax; ++n) {
        std::optional<std::string> l = c.line(s.linems);
        if (!l) return;
        const std::string& cmd = *l;
        hook(s.before, cmd);
        lateat(word(cmd));
        auto row = std::find_if(s.rows.begin(), s.rows.end(),
                                [&](const poprow& r) { return r.on == cmd || r.on == word(cmd); });
        if (word(cmd) == s.flood) {
            c.send("+OK ");
            c.flood(std::string(4096, 'f'), std::size_t{64} << 20, 10000, "QUIT");
        } else if (word(cmd) == s.refuse || cmd == s.refusecmd) {
            answer(cmd, s.refusal);
        } else if (cmd == "STLS" && s.tls.offered) {
            std::string yes = s.tls.upgrade.empty() ? "+OK Begin TLS" : s.tls.upgrade;
            c.send(yes + "\r\n" + s.tls.inject);
            c.flush();
            if (yes[0] == '+' && !meettls(conn, s.tls, s.greeting + "\r\n", s.linems)) return;
        } else if (saslcmd(s.sasl, cmd)) {
            c.flush();
            if (!saslexchange(conn, s.sasl, popsasl, cmd, s.linems)) return;
        } else if (cmd.rfind("USER ", 0) == 0) {
            answer(cmd, "+OK");
        } else if (cmd.rfind("PASS ", 0) == 0) {
            answer(cmd, s.passreply);
        } else if (cmd == "STAT") {
            std::string r = s.statreply;
            if (r.empty()) r = "+OK " + std::to_string(s.msgs.size()) + " 1000";
            answer(cmd, r);
        } else if (cmd.rfind("RETR ", 0) == 0) {
            int i = std::atoi(cmd.c_str() + 5);
            if (i < 1 || static_cast<std::size_t>(i) > s.msgs.size()) {
                answer(cmd, "-ERR no such message");
                continue;
            }
            const std::string& m = s.msgs[static_cast<std::size_t>(i - 1)];
            if (i == s.cutmsg) {
                c.send("+OK\r\n" + m.substr(0, m.size() / 2));
                if (s.cutsilent) c.silence(silentms);
                c.close();
                return;
            }
            const auto at = static_cast<std::size_t>(i - 1);
            std::string reply = at < s.retrreplies.size() ? s.retrreplies[at] : "+OK";
            std::string body = m + ".\r\n" + (cmd == s.straycmd ? s.stray : "");
            // The reply and the message in one write where nothing comes between them: over TLS
            // most of it then stands decrypted in the client's session before it reads.
            if (s.late != "body" && s.lfpause == 0 && cmd != s.straycmd && !s.beforebody) {
                c.send(reply + s.eol + body);
                continue;
            }
            answer("", reply);
            hook(s.beforebody, cmd);
            lateat("body");
            c.send(body);
        } else if (cmd.rfind("DELE ", 0) == 0) {
            if (s.atdele) s.atdele(std::atoi(cmd.c_str() + 5));
            answer(cmd, "+OK");
        } else if (cmd == "CAPA" && !s.capa.empty()) {
            answer(cmd, s.capa, true);
        } else if (cmd == "UIDL" && !s.uidl.empty()) {
            answer(cmd, s.uidl, true);
        } else if (cmd == "LIST" && !s.list.empty()) {
            answer(cmd, s.list, true);
        } else if (cmd == "QUIT") {
            if (s.quitsilent) c.silence(silentms);
            c.send(s.quitreply + "\r\n");
            c.close();
            return;
        } else if (row != s.rows.end()) {
            answer(cmd, row->reply, row->listing);
        } else {
            c.send("-ERR unknown\r\n");
        }
    }
    c.flush();
}

}  // namespace

popscript emptymailbox() {
    popscript s;
    s.passreply = "+OK";
    s.statreply = "+OK 0 0";
    return s;
}

popscript popgreeting(std::string text) {
    popscript s;
    s.greeting = std::move(text);
    return s;
}

std::function<void(scriptside&)> popserve(popscript s) {
    return [s](scriptside& c) { run(c, s); };
}
