// SPDX-License-Identifier: MIT
// The SMTP side of --serverinfo: what is sent and how each reply is read.
#include "smtpprobe.h"

#include <cstdint>
#include <string_view>

#include "netframe.h"
#include "netsession.h"
#include "probeshow.h"
#include "putstep.h"
#include "smtpdialog.h"
#include "textkit.h"

namespace {

constexpr std::uint16_t smtpport = 25;  // the SMTP port, unless smtphost names its own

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
    int lines = 0;  // of the EHLO reply being read
    char line[linebufsize];
};

// A reply line without its code and the "-" or " " behind it.
std::string_view replytext(std::string_view text) {
    return text.size() > 4 ? text.substr(4) : std::string_view{};
}

void greetseen(void* ctx, std::string_view text) { probeadd(static_cast<probereport*>(ctx)->greeting, text); }

// A line of the EHLO reply after its first (the server's name) into the report; an AUTH line
// gives the mechanisms too.
void ehloseen(void* ctx, std::string_view text) {
    auto& st = *static_cast<probestate*>(ctx);
    if (st.lines++ == 0) return;
    std::string_view ext = replytext(text);
    probeadd(st.r.caps, ext);
    std::string_view word = ext.substr(0, ext.find_first_of(" ="));
    if (nocaseeq(word, "AUTH") && word.size() < ext.size()) st.r.mechs = trim(ext.substr(word.size() + 1));
}

bool offers(const probereport& r, std::string_view word) {
    for (const std::string& c : r.caps)
        if (nocaseeq(std::string_view(c).substr(0, c.find(' ')), word)) return true;
    return false;
}

// The refusal of a reply: recorded as a run records it, and noted.
probenext refused(probestate& st, smtpstep step, const char* what) {
    runfailed(refusalfail(step, st.line));
    st.r.notes.push_back(std::string(what) + " refused: " + st.line);
    return probenext::quit;
}

probenext handshake(probestate& st) {
    netres got = nettls(st.sess, mailproto::smtp);
    probetls(st.sess, mailproto::smtp, st.r);
    if (got == netres::ok) return probenext::go;
    runfailed(runfail::tls);
    return probenext::lost;
}

// EHLO and its whole reply into the report (the extensions of an earlier one replaced).
probenext ehlo(probestate& st, const config& cfg) {
    st.r.caps.clear();
    st.r.mechs.clear();
    st.lines = 0;
    sendline(st.sess, "EHLO %s", cfg.smtphello);
    netres got = waitreply(st.sess, sockdelay(st.sess), st.line, smtpmore, {ehloseen, &st});
    if (got == netres::toolong) {
        runfailed(runfail::badreply);
        st.r.notes.push_back("EHLO's reply is too long");
        return probenext::quit;
    }
    if (got != netres::ok) return probenext::lost;
    return replyok(smtpstep::ehlo, st.line) ? probenext::go : refused(st, smtpstep::ehlo, "EHLO");
}

// STARTTLS, the handshake and EHLO inside TLS. A refusal where the settings ask for TLS ends the
// probe as a run would end; where only the offer asked, it is noted.
probenext starttls(probestate& st, const config& cfg, bool required) {
    st.r.tlsway = "STARTTLS";
    sendtext(st.sess, "STARTTLS");
    netres got = waitreply(st.sess, sockdelay(st.sess), st.line, smtpmore);
    if (got == netres::closed || got == netres::failed) return probenext::lost;
    if (got != netres::ok || !replyok(smtpstep::starttls, st.line)) {
        st.r.tlsway = "none";
        if (required) return refused(st, smtpstep::starttls, "STARTTLS");
        st.r.notes.push_back(std::string("STARTTLS refused: ") + st.line);
        return probenext::quit;  // the session cannot be known to be in its greeted state
    }
    if (probenext n = handshake(st); n != probenext::go) return n;
    return ehlo(st, cfg);
}

probenext probe(probestate& st, const config& cfg) {
    if (waitopen(st.sess, sockdelay(st.sess)) != netres::ok) {
        runfailed(runfail::noconnect);
        return probenext::lost;
    }
    probeconn(st.sess, st.r);
    tlsmode tls = nettlsmode(st.sess, mailproto::smtp);
    if (tls == tlsmode::on) {
        st.r.tlsway = "TLS from the first byte";
        if (probenext n = handshake(st); n != probenext::go) return n;
    }
    netres g = waitreply(st.sess, sockdelay(st.sess), st.line, smtpmore, {greetseen, &st.r});
    if (g != netres::ok && g != netres::toolong) return probenext::lost;
    if (g == netres::toolong || !replyok(smtpstep::greeting, st.line)) {
        runfailed(g == netres::toolong ? runfail::badreply : refusalfail(smtpstep::greeting, st.line));
        return probenext::stop;
    }
    if (probenext n = ehlo(st, cfg); n != probenext::go) return n;
    const bool offered = offers(st.r, "STARTTLS");
    if (tls == tlsmode::starttls && !offered) {
        // As a run ends: the settings ask for TLS and the server has none to give.
        runfailed(runfail::tls);
        st.r.notes.push_back("STARTTLS is not offered");
        return probenext::quit;
    }
    if (tls == tlsmode::starttls || (tls == tlsmode::off && offered))
        return starttls(st, cfg, tls != tlsmode::off);
    return probenext::go;
}

}  // namespace

void smtpprobe(const config& cfg) {
    static probestate st;  // the session stays where it was made
    startnet(st.sess);
    if (!openhost(st.sess, cfg.smtphost, smtpport)) runend();
    probenext n = probe(st, cfg);
    if (st.r.port) probeshow(st.r);
    if (n == probenext::lost) endreport(st.sess);
    else if (n != probenext::stop) netquit(st.sess, quitaccepted);
    runend();
}
