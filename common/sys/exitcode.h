// The exit codes beyond 0, 1, 2 and 3, after the sysexits convention other mail programs follow.
#pragma once

constexpr int exitusage = 64;     // a bad argument (EX_USAGE)
constexpr int exitreturned = 65;  // mailput: a file was given back, the run went well otherwise
                                  // (EX_DATAERR)
constexpr int exitnohost = 68;    // a host name could not be found (EX_NOHOST)
constexpr int exitunavail = 69;   // a host could not be reached, or its TLS failed (EX_UNAVAILABLE)
constexpr int exitioerr = 74;     // a local file could not be written or read (EX_IOERR)
constexpr int exittempfail = 75;  // a temporary failure: try again later (EX_TEMPFAIL)
constexpr int exitprotocol = 76;  // the server's reply cannot be used (EX_PROTOCOL)
constexpr int exitnoperm = 77;    // the login was refused (EX_NOPERM)
constexpr int exitconfig = 78;    // a configuration problem: POP.CFG and the like (EX_CONFIG)
