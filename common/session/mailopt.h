// SPDX-License-Identifier: MIT
// MAILOPT.CFG: the settings the fixed POP.CFG record has no room for (TLS, the login and how it
// is made, the extensions used), as "KEY = value" lines beside POP.CFG. The file may change what
// a program trusts and which command gives it a password, so it is used only when no one but its
// owner (the user running the program, or root) can change it, nor delete, replace or put it
// there (its directory is held to the same rule), and any line it cannot take whole stops the
// run: a wrong setting never falls back to a weaker one, nor a missing file to the defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/stat.h>

#include "certpin.h"
#include "setfile.h"

constexpr char optname[] = "MAILOPT.CFG";
constexpr std::size_t optpathmax = 4096;           // a path of the file, or in it (PATH_MAX)
constexpr std::size_t optusermax = 256;            // a login name: 255 bytes, as SASL allows, and the NUL
constexpr std::size_t optcmdmax = setlinemax + 1;  // a command: a line can hold no longer one
constexpr std::size_t optshowmax = 68;             // a warning: 67 characters fit the warning window
constexpr std::size_t optkeyshow = 24;             // of an unknown key the warning shows this much
constexpr int optdaysmax = 36500;                  // POP3.KEEPDAYS: a hundred years
constexpr std::uint64_t optsizemax = std::uint64_t{1} << 50;  // POP3.MAXSIZE: a PiB, past any message

enum class tlsmode : std::uint8_t {
    off,       // plain text all the way
    starttls,  // plain until STLS or STARTTLS, then TLS
    on,        // TLS from the first byte
};

enum class poplogin : std::uint8_t {
    user,         // USER and PASS
    plain,        // AUTH PLAIN (SASL)
    xoauth2,      // AUTH XOAUTH2 with a token
    oauthbearer,  // AUTH OAUTHBEARER with a token (RFC 7628)
};

enum class smtplogin : std::uint8_t {
    off,          // no login
    on,           // AUTH PLAIN or LOGIN, whichever the server offers
    xoauth2,      // AUTH XOAUTH2 with a token
    oauthbearer,  // AUTH OAUTHBEARER with a token (RFC 7628)
};

// The longest path of a socket (sockaddr_un's sun_path, its NUL included).
constexpr std::size_t optsockmax = 108;

// The keys, in the order of their table; optcount is their number.
enum class optkey : std::uint8_t {
    pop3tls,
    smtptls,
    tlscafile,
    pop3fingerprint,
    smtpfingerprint,
    pop3user,
    smtpuser,
    pop3auth,
    smtpauth,
    pop3passcmd,
    smtppasscmd,
    pop3capa,
    smtpehlo,
    smtppipelining,
    pop3sizecheck,
    log,
    pop3keep,
    pop3keepdays,
    pop3maxsize,
    count,
};
constexpr std::size_t optcount = static_cast<std::size_t>(optkey::count);

// The settings. A key not given keeps the value below; whether it was given is in given, since
// the default of several depends on the port and is decided where the port is known.
struct mailopt {
    tlsmode pop3tls = tlsmode::off;
    tlsmode smtptls = tlsmode::off;
    char cafile[optpathmax] = "";  // TLS.CAFILE; a relative one joined to the file's directory
    certpin pop3pin{};             // POP3.FINGERPRINT
    certpin smtppin{};             // SMTP.FINGERPRINT
    char pop3user[optusermax] = "";
    char smtpuser[optusermax] = "";
    poplogin pop3auth = poplogin::user;
    smtplogin smtpauth = smtplogin::off;
    char pop3passcmd[optcmdmax] = "";  // as written: the caller decides how it is run
    char smtppasscmd[optcmdmax] = "";
    bool pop3capa = true;           // POP3.CAPA
    bool smtpehlo = true;           // SMTP.EHLO
    bool smtppipelining = true;     // SMTP.PIPELINING
    bool pop3sizecheck = true;      // POP3.SIZECHECK
    bool pop3keep = false;          // POP3.KEEP: messages stay on the server, only new ones fetched
    int pop3keepdays = 0;           // POP3.KEEPDAYS: with KEEP, days after which one is deleted (0 never)
    std::uint64_t pop3maxsize = 0;  // POP3.MAXSIZE in octets: larger messages stay (0 no limit)

    // LOG: the run's log to syslog, through the socket of PATH ("" the system's own).
    bool syslog = false;
    char logsocket[optsockmax] = "";
    bool given[optcount] = {};

    bool has(optkey k) const { return given[static_cast<std::size_t>(k)]; }
};

enum class optread {
    read,        // the file was read and every line taken
    missing,     // there is no MAILOPT.CFG: every setting keeps its default
    unsafe,      // not a regular file of the user's (or root's) that only its owner may change:
                 // not read
    unsafedir,   // its directory is not one that only the user (or root) may change: the file is
                 // not looked at, whether it is there or not
    bad,         // a line the file cannot have (see optproblem); the settings must not be used
    unreadable,  // the file is there but cannot be opened or read
};

enum class optfault : std::uint8_t {
    none,
    unknown,  // a key this program does not know (INCLUDE among them)
    twice,    // a key given a second time
    value,    // a value its key does not take
    form,     // a line that is neither "KEY = value" nor blank
    toolong,  // a line longer than setlinemax, or a file longer than setbytesmax
};

// What was wrong with the file, for the warning. Key and value are as written, cut to fit and
// with any byte that is not printable ASCII shown as "?"; the value of a key that may carry a
// secret (a password command) is never kept.
struct optproblem {
    optfault fault = optfault::none;
    std::size_t line = 0;  // 1 for the first; 0 for the file as a whole
    char key[optkeyshow] = "";
    char value[optshowmax] = "";
    bool hidden = false;  // the value was withheld
};

// The path of MAILOPT.CFG: in the settings directory (cfgdir.h), as POP.CFG itself. False when it does not fit; path is then empty.
[[nodiscard]] bool optpath(char (&path)[optpathmax]);

// Reads the file at path into o, which must hold the defaults. The file is opened without
// following a link and without waiting, and is checked and read through that one descriptor.
// Unless the outcome is read, o must not be used; p says what was wrong for bad.
[[nodiscard]] optread optfile(const char* path, mailopt& o, optproblem& p);

// Whether a directory may hold MAILOPT.CFG: one of the user's (or root's) that group and others
// may not write, unless its sticky bit keeps them from removing or renaming what is not theirs.
// An owner other than the user or root could give itself the right at any time.
[[nodiscard]] bool optdirsafe(const struct stat& st);

// optfile on the path from optpath, once POP.CFG's directory is found safe (optdirsafe; a
// directory that is not there leaves the file missing); a path that does not fit is unreadable.
[[nodiscard]] optread optload(mailopt& o, optproblem& p);

// The warning for an outcome, at most 67 characters, NUL-terminated in out (optshowmax bytes);
// "" for read and missing.
void optwarning(optread r, const optproblem& p, std::span<char, optshowmax> out);

enum class mailproto : std::uint8_t {
    pop3,
    smtp,
};

// The TLS mode a port implies: POP3 on 995 and SMTP on 465 take TLS from the first byte, SMTP on
// 587 STARTTLS, every other port none.
[[nodiscard]] tlsmode porttls(mailproto proto, std::uint16_t port);

// The TLS mode of a connection: the protocol's TLS key when given, else what the port implies.
[[nodiscard]] tlsmode tlsfor(const mailopt& o, mailproto proto, std::uint16_t port);
