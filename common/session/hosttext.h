// SPDX-License-Identifier: MIT
// The text of a host as the user gives it: a ":PORT" at its end and the dotted-address rule.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string_view>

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
