// SPDX-License-Identifier: MIT
#include "probeshow.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>

#include "safetext.h"

namespace {

// "item: value", the value escaped, with its line end.
void item(std::string& out, std::string_view name, std::string_view value, textset set) {
    out += name;
    out += ": ";
    // Only the value is escaped, so a line end inside a server's text cannot start a false item.
    // The name goes out as it is and must be the program's own words.
    safetext(out, value, set);
    out += '\n';
}

}  // namespace

void probeconn(const netsess& s, probereport& r) {
    r.host = s.conn.host;
    r.port = netport(s);
    // conn.next is read as one past the address in use: 1 means a[0]. At 0 or beyond count the
    // address stays empty, and probeshow leaves its line out.
    if (s.conn.next == 0 || s.conn.next > s.conn.addrs.count) return;
    const netaddr& a = s.conn.addrs.a[s.conn.next - 1];
    char text[NI_MAXHOST];
    // NI_NUMERICHOST has the address written as digits, with no name lookup. On failure r.address
    // is unchanged.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a.sa), a.len, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0)
        r.address = text;
}

void probetls(const netsess& s, mailproto proto, probereport& r) {
    const bool pop3 = proto == mailproto::pop3;
    r.tlstried = true;
    r.secure = netsecure(s);
    tlsinfo t = tlsdetails(s.tp.tls);
    r.tlsversion = t.version;
    r.tlscipher = t.cipher;
    r.tlswhy = r.secure ? "" : t.reason;
    r.cert = tlscertof(s.tp.tls);
    // The first setting that applies is named: the protocol's fingerprint, then TLS.CAFILE, then
    // the system's store. With both settings present only the fingerprint is shown.
    if (s.opt.has(pop3 ? optkey::pop3fingerprint : optkey::smtpfingerprint))
        r.trust = pop3 ? "the fingerprint of POP3.FINGERPRINT" : "the fingerprint of SMTP.FINGERPRINT";
    else if (s.opt.cafile[0]) r.trust = std::string("TLS.CAFILE ") + s.opt.cafile;
    else r.trust = "the system's trusted certificates";
}

void probeadd(std::vector<std::string>& lines, std::string_view text) {
    // A full list drops further lines silently; text is copied, so the caller's buffer may be
    // reused.
    if (lines.size() < probelinesmax) lines.emplace_back(text);
}

void probeshow(const probereport& r) {
    const textset set = localeset();
    std::string out;
    item(out, "host", r.host, set);
    if (!r.address.empty()) item(out, "address", r.address, set);
    // The port and tlsway are the program's own, so they skip the escaping that item does.
    out += "port: " + std::to_string(r.port) + "\n";
    for (const std::string& g : r.greeting) item(out, "greeting", g, set);
    out += std::string("tls: ") + r.tlsway + "\n";
    if (r.tlstried) {
        if (!r.tlsversion.empty()) item(out, "tls version", r.tlsversion, set);
        if (!r.tlscipher.empty()) item(out, "tls cipher", r.tlscipher, set);
        const tlscert& c = r.cert;
        if (c.have) {
            item(out, "certificate subject", c.subject, set);
            item(out, "certificate issuer", c.issuer, set);
            item(out, "certificate not before", c.notbefore, set);
            item(out, "certificate not after", c.notafter, set);
            item(out, "certificate fingerprint", c.fingerprint, set);
        } else {
            out += "certificate: none received\n";
        }
        item(out, "certificate checked against", r.trust, set);
        // The "no" is part of the item's name, so the reason follows a second colon: "certificate
        // verified: no: the handshake failed".
        if (r.secure) out += "certificate verified: yes\n";
        else item(out, "certificate verified: no", r.tlswhy.empty() ? "the handshake failed" : r.tlswhy, set);
    }
    for (const std::string& c : r.caps) item(out, "capability", c, set);
    if (!r.mechs.empty()) item(out, "auth mechanisms", r.mechs, set);
    for (const std::string& n : r.notes) item(out, "note", n, set);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}
