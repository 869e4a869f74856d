// SPDX-License-Identifier: MIT
// The network settings file WATTCP.CFG: the standard wait, the name servers and the lookup
// limit, and the protocol trace.
#pragma once

#include <cstddef>
#include <string_view>

#include "setfile.h"

constexpr int sockdelaydef = 30;            // the standard wait in seconds without SOCKDELAY
constexpr int stackwaitmax = 32767;         // the waits are 16-bit signed seconds
constexpr std::size_t nsmax = 8;            // name servers kept; further ones are ignored
constexpr std::size_t nstextmax = 56;       // "[IPv6 address]:port" and a terminator
constexpr std::size_t stackpathmax = 4096;  // a path in the file or of the file
constexpr int includemax = 4;               // INCLUDE files nested deeper are not read

struct stackcfg {
    int sockdelay = sockdelaydef;    // SOCKDELAY; 0 is no limit
    int domainto = 0;                // DOMAINTO, seconds for a name lookup; 0: four times sockdelay
    char ns[nsmax][nstextmax] = {};  // NAMESERVER, each "a.b.c.d:port" or "[v6]:port"
    std::size_t nscount = 0;
    char dbgfile[stackpathmax] = "WATTCP.DBG";  // DEBUG.FILE
    bool dbgproto = false;                      // DEBUG.PROTO: the protocol trace is on
};

// Where the bad lines of the files go: a line that is not "KEY = value", or a known key whose
// value cannot be used (the line is passed over either way). Null: nowhere.
struct stackwarn {
    void (*bad)(void* ctx, const setline& line) = nullptr;
    void* ctx = nullptr;
};

// Applies the settings of the file at path and of the files it includes, each read once and no
// more than the limits of a settings file allow (setfile.h). The outcome is that of path itself;
// anything but read leaves cfg untouched, except a failed read, whose lines before the failure
// count. A file included that cannot be used is passed over without a word.
[[nodiscard]] setread stackfile(stackcfg& cfg, const char* path, stackwarn warn = {});

// The path of WATTCP.CFG: in the directory named by the variable WATTCP.CFG when it is set;
// otherwise, for a program in a system directory (progsystem, cfgdir.h), in the settings
// directory or else the current one; for any other, in its own directory or else the current one. False when there is no
// such file; path is then empty.
bool stackpath(char (&path)[stackpathmax]);

// Reads WATTCP.CFG into cfg, its bad lines told to warn; without a file cfg keeps its defaults. False when there is none, or
// when it is not a regular file.
bool stackload(stackcfg& cfg, stackwarn warn = {});

// The name servers as one comma-separated list for the resolver ("" when none).
void stacknslist(const stackcfg& cfg, char* out, std::size_t size);
