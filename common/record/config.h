// SPDX-License-Identifier: MIT
// The configuration record shared by the three programs and its file POP.CFG.
#pragma once

#include <string_view>

#include <cstddef>
#include <cstdint>

constexpr std::size_t cfgsize = 327;      // the record, byte for byte as it lies in POP.CFG
constexpr std::size_t cfgtextsize = 50;   // a text field: 49 characters and the terminator
constexpr std::size_t cfgpasssize = 25;   // poppass: 24 characters and the terminator
constexpr std::size_t cfgpathsize = 128;  // the path of POP.CFG: 127 characters at most

// A signed 16-bit integer stored little-endian, whatever the host's byte order.
struct le16 {
    unsigned char b[2];
    std::int16_t get() const { return static_cast<std::int16_t>(b[0] | (b[1] << 8)); }
    void set(std::int16_t v) {
        b[0] = static_cast<unsigned char>(v & 0xff);
        b[1] = static_cast<unsigned char>((static_cast<std::uint16_t>(v) >> 8) & 0xff);
    }
};

struct config {
    char popacct[cfgtextsize];    // POP3 account: user@host
    le16 askpass;                 // nonzero: ask for the password at every run
    char poppass[cfgpasssize];    // POP3 password, scrambled in the file
    char popplace[cfgtextsize];   // directory for retrieved messages
    char smtphost[cfgtextsize];   // SMTP server
    char smtphello[cfgtextsize];  // identity given with HELO
    char smtpfiles[cfgtextsize];  // directory of the outgoing *.SMT files
    char smtpret[cfgtextsize];    // return path given with MAIL FROM
};

static_assert(sizeof(config) == cfgsize);
static_assert(offsetof(config, popacct) == 0);
static_assert(offsetof(config, askpass) == 50);
static_assert(offsetof(config, poppass) == 52);
static_assert(offsetof(config, popplace) == 77);
static_assert(offsetof(config, smtphost) == 127);
static_assert(offsetof(config, smtphello) == 177);
static_assert(offsetof(config, smtpfiles) == 227);
static_assert(offsetof(config, smtpret) == 277);

// Calls fn(field, size) for each of the seven text fields of cfg, in the record's order.
template <typename F>
void eachtext(config& cfg, F fn) {
    fn(cfg.popacct, sizeof cfg.popacct);
    fn(cfg.poppass, sizeof cfg.poppass);
    fn(cfg.popplace, sizeof cfg.popplace);
    fn(cfg.smtphost, sizeof cfg.smtphost);
    fn(cfg.smtphello, sizeof cfg.smtphello);
    fn(cfg.smtpfiles, sizeof cfg.smtpfiles);
    fn(cfg.smtpret, sizeof cfg.smtpret);
}

enum class cfgload {
    good,       // 327 bytes read (a longer file: its first 327)
    missing,    // the file cannot be opened
    shortfile,  // fewer than 327 bytes could be read
    toolong,    // the POP.CFG variable is too long for a 127-character path
};

enum class cfgsave {
    written,   // the record is in place
    nocreate,  // the file (or its replacement beside it) cannot be created, or is read-only
    writeerr,  // the record could not be written whole; the old file is untouched
};

// The path of POP.CFG in the settings directory (cfgdir.h: --config, else the variable POP.CFG).
// False when the result would not fit in 127 characters; path is then empty.
[[nodiscard]] bool cfgpath(char (&path)[cfgpathsize]);

// Empties the seven text fields and sets askpass.
void cfgclear(config& cfg, std::int16_t askpass);

// Reads POP.CFG into cfg, building path with cfgpath. With unscramble set, a good record's
// password is unscrambled. Every text field comes back NUL-terminated inside its array. why, when
// given, receives the system's error number for missing or shortfile (0: none; missing with 0 is
// a file that is not a regular one, shortfile with 0 one shorter than the record).
[[nodiscard]] cfgload loadconfig(config& cfg, char (&path)[cfgpathsize], bool unscramble, int* why = nullptr);

// Writes cfg to path with the password scrambled; cfg itself is left as it was. The bytes behind
// each field's terminator are written as zeros. The new record is written beside the old file,
// flushed to disk and renamed over it, so that a failure leaves the old file whole. The file is
// readable and writable by its owner only; a replaced one keeps its owner and group.
[[nodiscard]] cfgsave saveconfig(const config& cfg, const char* path);

// Scrambles or unscrambles the 25 bytes of poppass in place.
void cryptic(char* poppass);

// True when a setting holds a CR or an LF: put into a command, it would end the line early and
// let the rest pass for a command of its own.
[[nodiscard]] bool hasbreak(std::string_view setting);
