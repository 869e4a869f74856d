// SPDX-License-Identifier: MIT
// The two transports: the socket calls in the clear, and the TLS session over the same socket.
#include "transport.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>

#include "ptrace.h"

// --- in the clear ---

static tpgot clearread(nettransport&, int fd, std::span<char> room, std::size_t& got) {
    long n = sockread(fd, room);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return tpgot::data;
    }
    if (n == 0) return tpgot::eof;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return tpgot::nothing;
    return tpgot::broken;
}

static long clearwrite(nettransport&, int fd, std::span<const char> data) { return socksend(fd, data); }

static bool clearfinish(nettransport&) { return true; }

static short clearreadwants(const nettransport&) { return POLLIN; }

static short clearsendwants(const nettransport&) { return POLLOUT; }

static bool clearpending(const nettransport&) { return false; }

const tpops tpclear = {clearread, clearwrite, clearfinish, clearreadwants, clearsendwants, clearpending};

// --- over TLS ---

static tpgot tlsin(nettransport& t, int, std::span<char> room, std::size_t& got) {
    tlsres r = tlsread(t.tls, room, got);
    t.tlsin = 0;
    tpgot out = tpgot::broken;
    switch (r) {
    case tlsres::done:
        // What is held after the records taken may be only part of one, which waits for the socket.
        t.tlsin = tlsevents(t.tls);
        return tpgot::data;
    case tlsres::wantread:
    case tlsres::wantwrite: t.tlsin = tlsevents(t.tls); return tpgot::nothing;
    case tlsres::closed:
        // The server's close_notify, or the connection's end without it; a reset as in the clear.
        out = t.tls.sockerr && t.tls.gone ? tpgot::broken : tpgot::eof;
        break;
    case tlsres::failed: break;
    }
    if (t.tls.reason[0]) {
        char text[tlsreasonmax + 16];
        std::snprintf(text, sizeof text, "TLS: %s", t.tls.reason);
        ptnote(text);
    }
    return out;
}

static long tlsout(nettransport& t, int, std::span<const char> data) {
    std::size_t put = 0;
    switch (tlswrite(t.tls, data, put)) {
    case tlsres::done: t.tlsout = 0; return static_cast<long>(put);
    case tlsres::wantread:
    case tlsres::wantwrite: t.tlsout = tlsevents(t.tls); return 0;
    case tlsres::closed:
    case tlsres::failed: break;
    }
    t.tlsout = 0;
    return -1;
}

static bool tlsfinish(nettransport& t) {
    tlsres r = tlsshutdown(t.tls);
    if (r == tlsres::wantread || r == tlsres::wantwrite) {
        t.tlsout = tlsevents(t.tls);
        return false;
    }
    t.tlsout = 0;
    return true;
}

static short tlsreadwants(const nettransport& t) { return t.tlsin ? t.tlsin : POLLIN; }

static short tlssendwants(const nettransport& t) { return t.tlsout ? t.tlsout : POLLOUT; }

// After a read's want (also one behind the records a read took), what OpenSSL holds is no more
// than part of a record.
static bool tlsheld(const nettransport& t) { return t.tlsin == 0 && tlspending(t.tls); }

const tpops tptls = {tlsin, tlsout, tlsfinish, tlsreadwants, tlssendwants, tlsheld};

// --- the choice ---

void tpplain(nettransport& t) {
    t.ops = &tpclear;
    t.tlsin = t.tlsout = 0;
}

tpstartres tpstarttls(nettransport& t, int fd, const tlspeer& peer, int secs) {
    if (tlsbegin(t.tls, fd, peer) != tlsres::done) return tpstartres::failed;
    deadline d = deadlinein(secs);
    for (;;) {
        tlsres r = tlshandshake(t.tls);
        if (r == tlsres::done) break;
        if (r != tlsres::wantread && r != tlsres::wantwrite) return tpstartres::failed;
        pollfd p{fd, tlsevents(t.tls), 0};
        if (pollwait({&p, 1}, d, false) == waitres::timeout) return tpstartres::timedout;
    }
    t.ops = &tptls;
    t.tlsin = t.tlsout = 0;
    return tpstartres::done;
}

bool tpsecure(const nettransport& t) { return t.ops == &tptls; }
