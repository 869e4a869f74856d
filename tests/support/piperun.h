// SPDX-License-Identifier: MIT
// Runs a real program with pipes for its standard input, output and error, in a session of its
// own: no terminal at all, not even a controlling one.
#pragma once

#include <string>
#include <vector>

struct pipeopts {
    std::string prog;  // a program name in the build's bin directory, or a path
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=VALUE, added to a clean environment (PATH, HOME,
                                   // TERM=xterm-256color, LC_ALL=C.UTF-8)
    std::string cwd;               // empty: the test's own
    std::string input;             // all of standard input (at most 64 KiB), then its end
};

struct pipeout {
    int code = -1;    // the exit code, 128 + signal when killed, -1 when it did not end in time
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the program to its end, or kills it by its pid after ms milliseconds.
pipeout piperun(const pipeopts& o, int ms = 10000);
