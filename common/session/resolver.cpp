// SPDX-License-Identifier: MIT
#include "resolver.h"
#include "textkit.h"

#include <ares.h>
#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

constexpr std::size_t hostmax = 256;  // the longest host name handed to a lookup (DNS: 253)

// Addresses past addrmax are dropped without a sign to the caller. A family other than AF_INET is
// written as IPv6, so callers must pass one of these two.
static void addaddr(hostaddrs& out, const sockaddr* sa, socklen_t len, std::uint16_t port) {
    if (out.count >= addrmax || len > sizeof(sockaddr_storage)) return;
    netaddr& a = out.a[out.count++];
    std::memset(&a.sa, 0, sizeof a.sa);
    std::memcpy(&a.sa, sa, len);
    a.len = len;
    if (sa->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port = htons(port);
    else reinterpret_cast<sockaddr_in6*>(&a.sa)->sin6_port = htons(port);
}

// An IPv6 address, bracketed or not; false when text is not one.
static bool v6literal(std::string_view text, std::uint16_t port, hostaddrs& out) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    char buf[INET6_ADDRSTRLEN + 1];
    if (text.find(':') == std::string_view::npos || text.size() >= sizeof buf) return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, buf, &sa.sin6_addr) != 1) return false;
    addaddr(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa, port);
    return true;
}

struct lookstate {
    hostaddrs* out;
    std::uint16_t port;
    bool done = false;
    int status = ARES_SUCCESS;  // the resolver's outcome once done
};

static const char* lastwhy = "";  // lookwhy()

static void lookdone(void* arg, int status, int, ares_addrinfo* res) {
    auto* st = static_cast<lookstate*>(arg);
    st->done = true;
    st->status = status;
    if (status != ARES_SUCCESS || !res) {
        if (res) ares_freeaddrinfo(res);
        return;
    }
    for (int family : {AF_INET, AF_INET6})
        for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next)
            if (n->ai_family == family && n->ai_addr)
                addaddr(*st->out, n->ai_addr, static_cast<socklen_t>(n->ai_addrlen), st->port);
    ares_freeaddrinfo(res);
}

bool resolverinit() {
    // The static keeps a failure as well: later calls do not try again.
    static bool ok = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ok;
}

// Drives the channel until the lookup is done, the limit passes or a break is pending.
static lookres aresloop(ares_channel ch, lookstate& st, deadline limit) {
    while (!st.done) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        std::size_t n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short ev = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
            if (ev) fds[n++] = {socks[i], ev, 0};
        }
        timeval tv{};
        deadline d = limit;
        // Microseconds are rounded up, 1500 to 2 ms, so that the wait does not end before c-ares's
        // own timer is due. With no timer and no socket nothing could finish the lookup, hence the
        // failure.
        if (ares_timeout(ch, nullptr, &tv))
            d = earlier(limit, {nowms() + tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000});
        else if (n == 0) return lookres::failed;
        waitres r = pollwait({fds, n}, d, true);
        if (r == waitres::brk) return lookres::interrupted;
        if (r == waitres::timeout && passed(limit)) return lookres::failed;
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            any = true;
            // An error or hangup counts as ready both ways, so that c-ares meets it in its own
            // read or write.
            bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            bool wr = fds[i].revents & (POLLOUT | POLLERR | POLLHUP);
            ares_process_fd(ch, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
        }
        // With no socket ready, this call lets c-ares deal with queries whose time is up.
        if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    return lookres::found;
}

static lookres namelookup(const char* name, std::uint16_t port, const char* servers, int secs,
                          hostaddrs& out) {
    if (!resolverinit()) return lookres::failed;
    ares_options opts{};
    char lookups[] = "fb";  // the hosts file first, then the name servers
    opts.lookups = lookups;
    ares_channel ch = nullptr;
    if (ares_init_options(&ch, &opts, ARES_OPT_LOOKUPS) != ARES_SUCCESS) return lookres::failed;
    if (servers && *servers && ares_set_servers_ports_csv(ch, servers) != ARES_SUCCESS) {
        ares_destroy(ch);
        return lookres::failed;
    }
    lookstate st{&out, port};
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(ch, name, nullptr, &hints, lookdone, &st);
    lookres r = aresloop(ch, st, deadlinein(secs));
    const bool answered = st.done;
    ares_destroy(ch);  // runs the callback of an unfinished lookup, which then finds nothing
    if (r == lookres::failed || (r == lookres::found && out.count == 0)) {
        if (!answered) lastwhy = "no answer in time";
        else if (st.status != ARES_SUCCESS) lastwhy = ares_strerror(st.status);
        else lastwhy = "no address for the name";
    }
    if (r != lookres::found) {
        out.count = 0;
        return r;
    }
    return out.count ? lookres::found : lookres::failed;
}

const char* lookwhy() { return lastwhy; }

lookres hostlookup(std::string_view text, std::uint16_t port, const char* servers, int secs, hostaddrs& out) {
    out.count = 0;
    lastwhy = "";
    std::string_view host = text;
    splitport(text, host, port);
    in_addr v4{};
    switch (dottedaddr(host, v4)) {
    case dotted::good: {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = v4;
        addaddr(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa, port);
        return lookres::found;
    }
    case dotted::bad: return lookres::failed;
    case dotted::no: break;
    }
    if (host.find(':') != std::string_view::npos)
        return v6literal(host, port, out) ? lookres::found : lookres::failed;
    char name[hostmax];
    host = trim(host);
    if (host.empty() || host.size() >= sizeof name) return lookres::failed;
    std::memcpy(name, host.data(), host.size());
    name[host.size()] = '\0';
    return namelookup(name, port, servers, secs, out);
}
