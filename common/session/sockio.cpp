// SPDX-License-Identifier: MIT
#include "sockio.h"

#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "sysio.h"

// Errors with which connect() reports at once what the attempt itself would have reported.
static bool endsattempt(int err) { return err == ECONNREFUSED || err == ETIMEDOUT || err == ECONNRESET; }

// The caller owns fd after started and after ended and must close it; after cannot, fd is negative
// and there is nothing to close.
openres tcpstart(const netaddr& a, int& fd, int& err) {
    fd = syssocket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        err = errno;
        return openres::cannot;
    }
    int one = 1;
    syssetopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // An interrupted connect goes on in the kernel, so EINTR counts as under way like EINPROGRESS;
    // calling connect again would not restart it.
    if (sysconnect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) == 0 || errno == EINPROGRESS ||
        errno == EINTR) {
        err = 0;
        return openres::started;
    }
    // errno is saved before sysclose, which may overwrite it.
    err = errno;
    if (endsattempt(err)) return openres::ended;
    sysclose(fd);
    fd = -1;
    return openres::cannot;
}

int tcpresult(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call can return 0 after a failure; a connect
    // still under way gives 0 too, so wait for the socket to turn writable first.
    if (sysgetopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
}

long sockread(int fd, std::span<char> buf) {
    return static_cast<long>(sysrecv(fd, buf.data(), buf.size(), 0));
}

long socksend(int fd, std::span<const char> buf) {
    ssize_t n = syssend(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    // A full socket becomes 0 here, which biowrite in the TLS transport turns into a retry; a
    // count below buf.size() leaves the rest to the caller.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
}

void sockquickack(int fd) {
    int one = 1;
    syssetopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void sockreset(int fd) {
    if (fd < 0) return;
    // On with a time of zero makes the close drop unsent data and send RST instead of FIN, so it
    // has to be set before sysclose.
    linger lg{1, 0};
    syssetopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    sysclose(fd);
}

struct errtext {
    int err;
    const char* text;
    bool icmp;  // what the network reports about an unreachable destination
};

// The reasons a network reports for a destination it cannot reach, and the session's own.
constexpr errtext openerrs[] = {
    {ECONNREFUSED, "Remote reset connection", false},
    {ECONNRESET, "Remote reset connection", false},
    {ENETUNREACH, "Network Unreachable", true},
    {EHOSTUNREACH, "Host Unreachable", true},
    {EPROTO, "Protocol Unreachable", true},
    {ENOPROTOOPT, "Protocol Unreachable", true},
    {EMSGSIZE, "Fragmentation needed and DF set", true},
    {EOPNOTSUPP, "Source Route Failed", true},  // how Linux reports a failed source route
    {ETIMEDOUT, "Timeout, aborting", false},
};

// An errno outside the table, such as EACCES, gets the general text at the end.
const char* openerrtext(int err) {
    for (const auto& e : openerrs)
        if (e.err == err) return e.text;
    return "Host refused connection";
}

bool openerricmp(int err) {
    for (const auto& e : openerrs)
        if (e.err == err) return e.icmp;
    return false;
}
