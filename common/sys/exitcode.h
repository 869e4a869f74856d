// The exit codes beyond 0, 1, 2 and 3, after the sysexits convention other mail programs follow.
#pragma once

constexpr int exitusage = 64;   // a bad argument (EX_USAGE)
constexpr int exitioerr = 74;   // a local file could not be written (EX_IOERR)
constexpr int exitconfig = 78;  // POP.CFG missing, corrupt or out of reach (EX_CONFIG)
