// SPDX-License-Identifier: MIT
// The transport under the line session: how its bytes reach the socket and come from it, in the
// clear through the socket calls or through the TLS session on the socket. Both answer the same
// five calls (read, write, the end of what we send, the poll events they wait for, input held
// back); which of the two a connection has is chosen once, when TLS starts, and the session above
// never asks.
#pragma once

#include <cstddef>
#include <span>

#include "sockio.h"
#include "tlsconn.h"

struct nettransport;

// How a read came out.
enum class tpgot {
    data,     // got bytes arrived
    nothing,  // nothing yet: poll for tpreadwants
    eof,      // the other side has ended what it sends
    broken,   // reset or failed: nothing more comes in or goes out
};

// The calls of one kind of transport.
struct tpops {
    tpgot (*read)(nettransport& t, int fd, std::span<char> room, std::size_t& got);
    long (*write)(nettransport& t, int fd, std::span<const char> data);  // as socksend
    bool (*finish)(nettransport& t);            // its own end before FIN; false while waiting
    short (*readwants)(const nettransport& t);  // the poll events a read waits for
    short (*sendwants)(const nettransport& t);  // the poll events a write waits for
    bool (*pending)(const nettransport& t);     // input taken off the socket, not read yet
};

// The two kinds.
extern const tpops tpclear;  // the socket calls
extern const tpops tptls;    // the TLS session

// The transport of one connection. The TLS session lives here and stays where it was made, since
// OpenSSL holds its address.
struct nettransport {
    const tpops* ops = &tpclear;
    tlsconn tls{};
    short tlsin = 0;   // the poll events the last TLS read waits for (0: none)
    short tlsout = 0;  // the poll events the last TLS send or close waits for (0: none)
};

// Back to the clear, for a new connection.
void tpplain(nettransport& t);

// How a TLS start came out.
enum class tpstartres {
    done,      // through: from now on every call goes through TLS
    failed,    // the set-up or the handshake failed; tlsfailure(t.tls) says why
    timedout,  // the handshake did not end by the deadline
};

// Starts TLS on fd for peer and completes the handshake within secs (0: no limit) from the end of
// the set-up; once it is done the transport is the TLS one.
[[nodiscard]] tpstartres tpstarttls(nettransport& t, int fd, const tlspeer& peer, int secs);

// True once the transport is the TLS one.
bool tpsecure(const nettransport& t);

// Reads what has arrived into room: data with got its count, or what else came.
inline tpgot tpread(nettransport& t, int fd, std::span<char> room, std::size_t& got) {
    return t.ops->read(t, fd, room, got);
}

// Sends what the transport takes now: the count (0 while it waits), -1 when nothing more can go.
inline long tpwrite(nettransport& t, int fd, std::span<const char> data) { return t.ops->write(t, fd, data); }

// Ends what the transport itself sends (over TLS the close_notify), before the socket's FIN; false
// while that waits for the socket.
inline bool tpfinish(nettransport& t) { return t.ops->finish(t); }

// The poll events a read waits for, and a write.
inline short tpreadwants(const nettransport& t) { return t.ops->readwants(t); }
inline short tpsendwants(const nettransport& t) { return t.ops->sendwants(t); }

// True when input is held that a read gives without the socket: a wait must take it before it
// sleeps, since the socket may have nothing more to wake it.
inline bool tppending(const nettransport& t) { return t.ops->pending(t); }
