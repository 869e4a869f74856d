// SPDX-License-Identifier: MIT
// The socket calls under the clear transport (transport.h): non-blocking TCP sockets and reads and
// sends that never block; the wait for a socket is pollwait (pollwait.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/socket.h>
#include <sys/types.h>

#include "pollwait.h"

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
