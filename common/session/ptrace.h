// SPDX-License-Identifier: MIT
// The protocol trace: every line sent and received, with a time stamp and its direction, in a
// file of its own. No secret is written: the argument of PASS, the response of AUTH and every
// SASL response sent on a line of its own stand as "********".
#pragma once

#include <string_view>

enum class ptdir {
    sent,  // a line to the server
    recv,  // a line from the server
};

// Opens the trace file, emptied, readable and writable by its owner only; false when it
// cannot be created.
[[nodiscard]] bool ptopen(const char* path);

// True while a trace file is open.
bool pton();

// Writes one record: a line, or with ended false a piece of one that the next record continues.
// With secret, a sent line is a SASL response on its own, shown as "********" (unless empty).
void ptline(ptdir dir, std::string_view text, bool ended = true, bool secret = false);

// Writes one record of the session's own ("* text"): what the connection came to, such as a TLS
// session's version, cipher and server certificate.
void ptnote(std::string_view text);

// Writes out what is buffered and closes the file; nothing happens when none is open.
void ptclose();
