// SPDX-License-Identifier: MIT
// The settings directory, where POP.CFG and MAILOPT.CFG lie: the one --config names, otherwise
// the one the variable POP.CFG names (unset or empty: the current directory).
#pragma once

#include <string_view>

// Names the settings directory for the rest of the run (--config DIR); it wins over the variable.
void cfgdirset(std::string_view dir);

// The settings directory: --config's, else the variable POP.CFG's, else "" (the current one).
[[nodiscard]] const char* cfgdir();

// True when the program runs from a system directory: its own directory cannot be written by the
// user (or has no write permission for anyone, which counts for root too), or lies under /usr.
// False when its place cannot be found.
[[nodiscard]] bool progsystem();
