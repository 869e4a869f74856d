// SPDX-License-Identifier: MIT
// Sets or unsets the POP.CFG variable for one test and puts the old value back.
#pragma once

#include <cstdlib>
#include <string>

class popenv {
public:
    explicit popenv(const char* value) {
        const char* old = std::getenv("POP.CFG");
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv("POP.CFG", value, 1);
        else unsetenv("POP.CFG");
    }
    ~popenv() {
        if (had_) setenv("POP.CFG", old_.c_str(), 1);
        else unsetenv("POP.CFG");
    }
    popenv(const popenv&) = delete;
    popenv& operator=(const popenv&) = delete;

private:
    bool had_ = false;
    std::string old_;
};
