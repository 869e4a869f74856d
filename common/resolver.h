// Finding the addresses of a host: the ":PORT" ending, the dotted-address rule, IPv6 literals
// and name lookups through c-ares inside the session's own poll loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string_view>

#include "sockio.h"

constexpr std::size_t addrmax = 8;  // addresses of one host tried in turn

struct hostaddrs {
    netaddr a[addrmax];
    std::size_t count = 0;
};

// Splits a final ":PORT" (1 to 65535) off text: only after a "]", or when the rest has no other
// colon (an unbracketed text with two or more colons is an IPv6 address). False when text does
// not end in a port; host and port are then untouched.
bool splitport(std::string_view text, std::string_view& host, std::uint16_t& port);

enum class dotted {
    no,    // not made only of digits, dots, blanks and brackets: a name
    good,  // four decimal numbers, optionally behind "["
    bad,   // looks like a dotted address but is not one
};
// The dotted-address rule; out receives the address when good.
dotted dottedaddr(std::string_view host, in_addr& out);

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
lookres hostlookup(std::string_view text, std::uint16_t port, const char* servers, int secs,
                   hostaddrs& out);
