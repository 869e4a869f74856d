// SPDX-License-Identifier: MIT
// The POP3 side of --serverinfo: what is sent and how each reply is read.
#include "popprobe.h"

#include <string>
#include <string_view>

#include "netframe.h"
#include "netsession.h"
#include "popdialog.h"
#include "probeshow.h"
#include "textkit.h"

namespace {

// What the probe does next.
enum class probenext {
    go,    // on to the next step
    quit,  // QUIT, then the report
    lost,  // the connection is gone: the report, the end report, no QUIT
    stop,  // a refused greeting: the report alone
};

struct probestate {
    netsess sess;
    probereport r;
    char line[linebufsize];
};

void greetseen(void* ctx, std::string_view text) { probeadd(static_cast<probereport*>(ctx)->greeting, text); }

// A CAPA listing's line into the report; its SASL line gives the mechanisms too.
void capaseen(void* ctx, std::string_view text) {
    auto& r = *static_cast<probereport*>(ctx);
    if (text == ".") return;
    if (!text.empty() && text[0] == '.') text.remove_prefix(1);
    probeadd(r.caps, text);
    std::size_t sp = text.find(' ');
    if (sp != std::string_view::npos && nocaseeq(text.substr(0, sp), "SASL")) r.mechs = trim(text.substr(sp));
}

bool offers(const probereport& r, std::string_view word) {
    for (const std::string& c : r.caps)
        if (nocaseeq(std::string_view(c).substr(0, c.find(' ')), word)) return true;
    return false;
}

// Waits for a reply into st.line (a listing with more and watch): go once it is in; a reply too
// long to be one is noted and QUIT follows, as a run refuses it.
probenext await(probestate& st, replymore more = nullptr, replywatch watch = {nullptr, nullptr}) {
    switch (waitreply(st.sess, sockdelay(st.sess), st.line, more, watch)) {
    case netres::ok: return probenext::go;
    case netres::toolong:
        runfailed(runfail::badreply);
        st.r.notes.push_back(std::string("a reply too long to be one: ") + st.line);
        return probenext::quit;
    case netres::closed:
    case netres::failed: break;
    }
    return probenext::lost;
}

// The handshake; its part of the report whatever came of it.
probenext handshake(probestate& st) {
    netres got = nettls(st.sess, mailproto::pop3);
    probetls(st.sess, mailproto::pop3, st.r);
    if (got == netres::ok) return probenext::go;
    runfailed(runfail::tls);
    return probenext::lost;
}

// CAPA and its listing into the report (the capabilities of an earlier one replaced); a refusal
// is noted and the probe goes on.
probenext capa(probestate& st) {
    st.r.caps.clear();
    st.r.mechs.clear();
    sendtext(st.sess, "CAPA");
    if (probenext n = await(st); n != probenext::go) return n;
    if (!popaccepted(st.line)) {
        st.r.notes.push_back(std::string("CAPA refused: ") + st.line);
        return probenext::go;
    }
    return await(st, listgoes, {capaseen, &st.r});
}

// STLS, then the handshake and CAPA inside TLS. A refusal where the settings ask for TLS ends the
// probe as a run would end (76); where only the offer asked, it is noted.
probenext stls(probestate& st, bool required) {
    st.r.tlsway = "STLS";
    sendtext(st.sess, "STLS");
    if (probenext n = await(st); n != probenext::go) return n;
    if (!popaccepted(st.line)) {
        st.r.tlsway = "none";
        st.r.notes.push_back(std::string("STLS refused: ") + st.line);
        if (!required) return probenext::go;
        runfailed(runfail::badreply);
        return probenext::quit;
    }
    if (probenext n = handshake(st); n != probenext::go) return n;
    return capa(st);
}

probenext probe(probestate& st) {
    if (waitopen(st.sess, sockdelay(st.sess)) != netres::ok) {
        runfailed(runfail::noconnect);
        return probenext::lost;
    }
    probeconn(st.sess, st.r);
    tlsmode tls = nettlsmode(st.sess, mailproto::pop3);
    if (tls == tlsmode::on) {
        st.r.tlsway = "TLS from the first byte";
        if (probenext n = handshake(st); n != probenext::go) return n;
    }
    // A greeting too long to be one is shown by its start and refused, as a run refuses it.
    netres g = waitreply(st.sess, sockdelay(st.sess), st.line, nullptr, {greetseen, &st.r});
    if (g != netres::ok && g != netres::toolong) return probenext::lost;
    if (g == netres::toolong || !popaccepted(st.line)) {
        runfailed(runfail::badreply);
        return probenext::stop;  // the server is not taking sessions
    }
    if (probenext n = capa(st); n != probenext::go) return n;
    if (tls == tlsmode::starttls || (tls == tlsmode::off && offers(st.r, "STLS")))
        return stls(st, tls != tlsmode::off);
    return probenext::go;
}

}  // namespace

void popprobe(const config& cfg) {
    acctsplit acct;
    if (!splitacct(cfg.popacct, acct)) endwarned(runfail::config, "POPmail account has no @ sign");
    static probestate st;  // the session stays where it was made
    startnet(st.sess);
    if (!openhost(st.sess, acct.host, popport)) runend();
    probenext n = probe(st);
    if (st.r.port) probeshow(st.r);
    if (n == probenext::lost) endreport(st.sess);
    else if (n != probenext::stop) netquit(st.sess, popaccepted);
    runend();
}
