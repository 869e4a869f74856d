// SPDX-License-Identifier: MIT
// mailsetup without the form: --set changes settings of POP.CFG and saves them as the form does,
// --show prints them. Neither starts the window kit, so both work without a terminal.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>

#include "cmdline.h"
#include "config.h"

// The settings --set knows, by the names of the record's fields.
enum class setname { popacct, askpass, poppass, popplace, smtphost, smtphello, smtpfiles, smtpret };

// One NAME=VALUE, checked; value is trimmed of leading and trailing spaces.
struct setitem {
    setname name;
    std::string_view value;
};

// What the check of one NAME=VALUE found.
enum class setcheck {
    good,      // a known name with a value that fits its field
    noname,    // no "=", or no setting of that name
    toolong,   // the value, trimmed, is longer than its field (49; the password 24)
    control,   // the value holds a control character
    badvalue,  // askpass other than Y or N; poppass other than "-"
};

// Checks arg ("NAME=VALUE") and fills item when it is good.
[[nodiscard]] setcheck setparse(std::string_view arg, setitem& item);

// Applies the items to cfg in their order, then the form's rules: askpass kept as 1 or 0, the
// text fields trimmed, and with askpass set the filler in place of the password. pass (for
// poppass=-) is stored as the password and sets askpass to N.
void setapply(config& cfg, std::span<const setitem> items, const char* pass);

// The settings of cfg, one per line after the form's prompts, the password only as "(stored)",
// "(none)" or "(asked at every run)", then the path of the file. Control bytes are written as
// \xNN, so that nothing in the file can reach the terminal as an escape code.
void showconfig(std::FILE* f, const config& cfg, const char* path);

// The whole run for --show and --set options (in got); the exit code.
[[nodiscard]] int setcli(std::span<const arggot> got);
