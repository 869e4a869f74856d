// SPDX-License-Identifier: MIT
// Finding the addresses of a host: dotted addresses and IPv6 literals at once, names through
// c-ares inside the session's own poll loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string_view>

#include "hosttext.h"
#include "sockio.h"

constexpr std::size_t addrmax = 8;  // addresses of one host tried in turn

struct hostaddrs {
    netaddr a[addrmax];
    std::size_t count = 0;
};

enum class lookres {
    found,        // out holds at least one address, IPv4 ones first
    failed,       // no address for the host
    interrupted,  // the break key cancelled the lookup; the break is still pending
};

// Starts the lookup library; false when it cannot be started.
bool resolverinit();

// The addresses of text (a host with an optional ":PORT"), on port unless text names its own.
// Names are looked up through servers (a comma-separated list; empty: the system's), giving up
// after secs seconds (0: no limit).
lookres hostlookup(std::string_view text, std::uint16_t port, const char* servers, int secs, hostaddrs& out);

// Why the last lookup found no address, in a few words ("Domain name not found", the resolver's
// own, or "no answer in time"); "" when it found one or the reason is not known.
const char* lookwhy();
