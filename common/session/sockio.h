// SPDX-License-Identifier: MIT
// The transport under the line session: non-blocking TCP sockets, reads and sends that never
// block, and the one wait that sleeps in poll() until a socket is ready, a deadline passes or the
// break key is pressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/socket.h>
#include <sys/types.h>

#include "sysclock.h"

struct pollfd;

// A point in time on the monotonic clock, in milliseconds; nolimit for a wait without end.
struct deadline {
    std::int64_t at;
};
constexpr std::int64_t nolimit = -1;

// A deadline secs seconds from now; 0 seconds means no limit.
deadline deadlinein(int secs);
// The earlier of two deadlines.
deadline earlier(deadline a, deadline b);
bool passed(deadline d);

enum class waitres {
    ready,    // a descriptor has events
    timeout,  // the deadline passed
    brk,      // the break key, and the caller asked to cancel on it
};

// Sleeps until one of fds has events, d passes, or a break is pending. A pending break is acted
// on through brkcheck() (which does not return) unless cancel is set; then brk is returned and
// the break is left pending. At most pollmax descriptors.
constexpr std::size_t pollmax = 20;  // the resolver's sockets and the one connection
waitres pollwait(std::span<pollfd> fds, deadline d, bool cancel);

// One address to connect to.
struct netaddr {
    sockaddr_storage sa;
    socklen_t len;
};

// How a connection attempt starts.
enum class openres {
    started,  // under way (or already through); see tcpresult
    ended,    // refused or failed at once; err holds the reason, as tcpresult would give it
    cannot,   // the attempt cannot even be made (no socket, no route, no such local address)
};

// Starts a non-blocking connect to a, with TCP_NODELAY; fd receives the socket (also when ended).
openres tcpstart(const netaddr& a, int& fd, int& err);

// The outcome of a finished connect: 0 established, else the errno of the failure.
int tcpresult(int fd);

// Reads what is there into buf: the count, 0 at end of input, -1 with errno (EAGAIN: nothing yet).
long sockread(int fd, std::span<char> buf);

// Sends what the socket takes now, never raising SIGPIPE: the count (0 when it is full), -1 with
// errno when the connection is gone.
long socksend(int fd, std::span<const char> buf);

// Has what arrived acknowledged at once instead of after the delayed-ACK pause (TCP_QUICKACK,
// which the kernel drops again by itself, so it is asked for after each read).
void sockquickack(int fd);

// Closes with a reset (SO_LINGER 0).
void sockreset(int fd);

// The session's text for the failure of an opening attempt.
const char* openerrtext(int err);

// True when err is the network's report of an unreachable destination.
bool openerricmp(int err);
