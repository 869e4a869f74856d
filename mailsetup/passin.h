// SPDX-License-Identifier: MIT
// The password for `mailsetup --set poppass=-`: one line from standard input, read without echo
// when it is a terminal.
#pragma once

#include "config.h"

// What came of reading the password.
enum class passin {
    good,     // 1 to 24 characters, leading and trailing spaces trimmed, in pass
    empty,    // an empty line, only spaces, or nothing at all
    toolong,  // longer than 24 characters
    control,  // holds a control character
    failed,   // the input could not be read
};

// Reads one line from fd (the line end is not part of it). On a terminal, "Account Password: "
// is written to standard error first and echo is off while the line is typed; the terminal's
// settings come back also when a signal ends the program meanwhile. pass is left empty unless good.
[[nodiscard]] passin readpass(int fd, char (&pass)[cfgpasssize]);
