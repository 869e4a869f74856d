// SPDX-License-Identifier: MIT
#include "fuzzinput.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// One function-local static holds the directory that fuzzclear empties; an empty path ends the run
// through fuzzfail.
const tmptree& fuzztree() {
    static const tmptree t;
    if (t.path().empty()) fuzzfail("no temporary directory");
    return t;
}

void fuzzclear() {
    const tmptree& t = fuzztree();
    for (const std::string& name : t.list()) ::unlink(t.at(name).c_str());
}

void fuzzfail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    // SIGABRT makes libFuzzer report a crash and save the input.
    std::abort();
}
