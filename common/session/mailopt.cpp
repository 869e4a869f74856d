// SPDX-License-Identifier: MIT
#include "mailopt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgdir.h"
#include "dirpath.h"
#include "fdhold.h"
#include "sysio.h"
#include "textkit.h"

namespace {

// One of the words, in any case: its index in words, or -1.
template <std::size_t n>
int wordof(std::string_view v, const char* const (&words)[n]) {
    for (std::size_t i = 0; i < n; ++i)
        if (nocaseeq(v, words[i])) return static_cast<int>(i);
    return -1;
}

// Not empty, and no control character.
bool printable(std::string_view v) { return !v.empty() && !holdscontrol(v); }

// A value held as text: printable, and one that fits.
bool textvalue(std::string_view v, std::span<char> out) {
    if (!printable(v) || v.size() >= out.size()) return false;
    std::memcpy(out.data(), v.data(), v.size());
    out[v.size()] = '\0';
    return true;
}

template <typename E, std::size_t n>
bool enumvalue(std::string_view v, const char* const (&words)[n], E& out) {
    int i = wordof(v, words);
    if (i < 0) return false;
    out = static_cast<E>(i);
    return true;
}

constexpr const char* tlswords[] = {"off", "starttls", "on"};                    // in tlsmode's order
constexpr const char* popwords[] = {"user", "plain", "xoauth2", "oauthbearer"};  // in poplogin's order
constexpr const char* smtpwords[] = {"off", "on", "xoauth2", "oauthbearer"};     // in smtplogin's order
constexpr const char* switchwords[] = {"off", "on"};

bool switchvalue(std::string_view v, bool& out) {
    int i = wordof(v, switchwords);
    if (i < 0) return false;
    out = i == 1;
    return true;
}

// LOG: "off", "syslog", or "syslog:" and the absolute path of the socket, which must fit a
// socket's address.
bool logvalue(mailopt& o, std::string_view v) {
    constexpr std::string_view tosyslog = "syslog";
    if (nocaseeq(v, "off")) {
        o.syslog = false;
        return true;
    }
    if (v.size() < tosyslog.size() || !nocaseeq(v.substr(0, tosyslog.size()), tosyslog)) return false;
    std::string_view rest = v.substr(tosyslog.size());
    if (rest.empty()) {
        o.syslog = true;
        return true;
    }
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '/' || !textvalue(rest, o.logsocket)) return false;
    o.syslog = true;
    return true;
}

// A decimal number of 1 to 15 digits, no sign, into out when it is most or less.
bool decvalue(std::string_view v, std::uint64_t most, std::uint64_t& out) {
    constexpr std::size_t digitsmost = 15;
    if (v.empty() || v.size() > digitsmost) return false;
    std::uint64_t n = 0;
    for (char ch : v) {
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (n > most) return false;
    out = n;
    return true;
}

// POP3.KEEPDAYS: 0 to optdaysmax days.
bool daysvalue(std::string_view v, int& out) {
    std::uint64_t n = 0;
    if (!decvalue(v, optdaysmax, n)) return false;
    out = static_cast<int>(n);
    return true;
}

// POP3.MAXSIZE: octets, or with K (1024) or M (1024 x 1024) behind the number, in either case; at
// least 1, at most optsizemax.
bool sizevalue(std::string_view v, std::uint64_t& out) {
    std::uint64_t unit = 1;
    if (!v.empty() && (v.back() == 'K' || v.back() == 'k')) unit = 1024;
    else if (!v.empty() && (v.back() == 'M' || v.back() == 'm')) unit = 1024 * 1024;
    if (unit != 1) v.remove_suffix(1);
    std::uint64_t n = 0;
    if (!decvalue(v, optsizemax / unit, n) || n == 0) return false;
    out = n * unit;
    return true;
}

// The reading of one file: its directory, for a relative TLS.CAFILE.
struct optctx {
    mailopt& o;
    std::string_view dir;  // with its "/" at the end, or "" for the current one
};

bool cafilevalue(const optctx& c, std::string_view v) {
    if (!printable(v)) return false;
    return dirjoin(v.front() == '/' ? std::string_view{} : c.dir, v, c.o.cafile);
}

// How a key's value is cut from its line.
enum class valueform : std::uint8_t {
    plain,    // up to a comment, blanks trimmed, quotes taken off: setsplit
    command,  // the whole rest of the line, blanks trimmed, surrounding quotes taken off
};

struct optrow {
    const char* name;
    optkey key;
    valueform form;
    bool secret;  // the value may carry a secret: never shown or kept for a warning
    bool (*take)(const optctx& c, std::string_view value);
};

// One row for each key, in optkey's order.
constexpr optrow rows[] = {
    {"POP3.TLS", optkey::pop3tls, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return enumvalue(v, tlswords, c.o.pop3tls); }},
    {"SMTP.TLS", optkey::smtptls, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return enumvalue(v, tlswords, c.o.smtptls); }},
    {"TLS.CAFILE", optkey::tlscafile, valueform::plain, false, cafilevalue},
    {"POP3.FINGERPRINT", optkey::pop3fingerprint, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return pinread(v, c.o.pop3pin); }},
    {"SMTP.FINGERPRINT", optkey::smtpfingerprint, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return pinread(v, c.o.smtppin); }},
    {"POP3.USER", optkey::pop3user, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return textvalue(v, c.o.pop3user); }},
    {"SMTP.USER", optkey::smtpuser, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return textvalue(v, c.o.smtpuser); }},
    {"POP3.AUTH", optkey::pop3auth, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return enumvalue(v, popwords, c.o.pop3auth); }},
    {"SMTP.AUTH", optkey::smtpauth, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return enumvalue(v, smtpwords, c.o.smtpauth); }},
    {"POP3.PASSCMD", optkey::pop3passcmd, valueform::command, true,
     [](const optctx& c, std::string_view v) { return textvalue(v, c.o.pop3passcmd); }},
    {"SMTP.PASSCMD", optkey::smtppasscmd, valueform::command, true,
     [](const optctx& c, std::string_view v) { return textvalue(v, c.o.smtppasscmd); }},
    {"POP3.CAPA", optkey::pop3capa, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return switchvalue(v, c.o.pop3capa); }},
    {"SMTP.EHLO", optkey::smtpehlo, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return switchvalue(v, c.o.smtpehlo); }},
    {"SMTP.PIPELINING", optkey::smtppipelining, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return switchvalue(v, c.o.smtppipelining); }},
    {"POP3.SIZECHECK", optkey::pop3sizecheck, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return switchvalue(v, c.o.pop3sizecheck); }},
    {"LOG", optkey::log, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return logvalue(c.o, v); }},
    {"POP3.KEEP", optkey::pop3keep, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return switchvalue(v, c.o.pop3keep); }},
    {"POP3.KEEPDAYS", optkey::pop3keepdays, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return daysvalue(v, c.o.pop3keepdays); }},
    {"POP3.MAXSIZE", optkey::pop3maxsize, valueform::plain, false,
     [](const optctx& c, std::string_view v) { return sizevalue(v, c.o.pop3maxsize); }},
};
static_assert(std::size(rows) == optcount);

constexpr bool rowsinorder() {
    for (std::size_t i = 0; i < std::size(rows); ++i)
        if (static_cast<std::size_t>(rows[i].key) != i) return false;
    return true;
}
static_assert(rowsinorder(), "a row stands at its key's place");

const optrow* rowof(std::string_view key) {
    for (const optrow& r : rows)
        if (nocaseeq(key, r.name)) return &r;
    return nullptr;
}

// A command's value: the rest of its line, trimmed, without the double quotes around it. Quotes
// at both ends that are not one pair ("a b" c "d") are the command's own and stay.
std::string_view commandvalue(std::string_view rest) {
    std::string_view v = trim(rest, blanks);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string_view inner = v.substr(1, v.size() - 2);
        if (inner.find('"') == std::string_view::npos) return inner;
    }
    return v;
}

// A line that is a comment from its first character on (after blanks).
bool commentline(std::string_view text) {
    text = trim(text, blanks);
    return !text.empty() && (text.front() == '#' || text.front() == ';');
}

// text as a warning shows it: cut to fit out, with every byte that is not printable ASCII as
// "?", so that a file cannot put control sequences on the screen.
void showable(std::string_view text, std::span<char> out) {
    std::size_t n = text.size() < out.size() ? text.size() : out.size() - 1;
    for (std::size_t i = 0; i < n; ++i) out[i] = asciishown(text[i]);
    out[n] = '\0';
}

// The reading of a file, stopped at its first fault.
struct optreading {
    optctx ctx;
    optproblem& p;

    void fail(optfault f, std::size_t line, std::string_view key = {}, std::string_view value = {},
              bool secret = false) {
        p.fault = f;
        p.line = line;
        showable(key, p.key);
        p.hidden = secret;
        showable(secret ? std::string_view{} : value, p.value);
    }

    void take(const setline& l) {
        if (p.fault != optfault::none) return;
        // Of a line too long to be taken whole only a comment may be passed over: a setting
        // cut short would be another one.
        if (l.cut && !commentline(l.text)) return fail(optfault::toolong, l.number);
        if (l.cut) return;
        setpair raw;
        setform f = setsplitraw(l.text, raw);
        if (f == setform::blank) return;
        if (f == setform::bad) return fail(optfault::form, l.number);
        const optrow* r = rowof(raw.key);
        setpair v = raw;
        if (!r || r->form == valueform::plain) (void)setsplit(l.text, v);
        else v.value = commandvalue(raw.value);
        if (!r) return fail(optfault::unknown, l.number, v.key, v.value, secretname(v.key));
        bool& given = ctx.o.given[static_cast<std::size_t>(r->key)];
        if (given) return fail(optfault::twice, l.number, r->name, v.value, r->secret);
        if (!r->take(ctx, v.value)) return fail(optfault::value, l.number, r->name, v.value, r->secret);
        given = true;
    }

    // An unknown key that names a password or a token (a misspelt PASSCMD, a PASSWORD that has
    // no place here) may carry a secret: its value is not shown either.
    static bool secretname(std::string_view key) {
        for (const char* word : {"PASS", "TOKEN", "SECRET"}) {
            std::string_view w(word);
            for (std::size_t i = 0; i + w.size() <= key.size(); ++i)
                if (nocaseeq(key.substr(i, w.size()), w)) return true;
        }
        return false;
    }
};

// Only its owner (the user running the program, or root) may change the file.
bool safefile(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool optpath(char (&path)[optpathmax]) { return dirjoin(cfgdir(), optname, path); }

optread optfile(const char* path, mailopt& o, optproblem& p) {
    p = {};
    fdhold fd(sysopen(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.ok()) {
        if (errno == ENOENT || errno == ENOTDIR) return optread::missing;
        return errno == ELOOP ? optread::unsafe : optread::unreadable;
    }
    struct stat st {};
    if (sysfstat(fd.get(), &st) != 0) return optread::unreadable;
    if (!safefile(st)) return optread::unsafe;
    if (st.st_size > static_cast<off_t>(setbytesmax)) {
        p.fault = optfault::toolong;
        return optread::bad;
    }
    std::string_view whole(path);
    std::size_t slash = whole.rfind('/');
    optreading r{{o, slash == std::string_view::npos ? std::string_view{} : whole.substr(0, slash + 1)}, p};
    auto each = [&r](const setline& l) { r.take(l); };
    setrun run;
    setread sr = setfdeach(run, fd.get(), path, each);
    if (sr != setread::read) return sr == setread::notfile ? optread::unsafe : optread::unreadable;
    return p.fault == optfault::none ? optread::read : optread::bad;
}

bool optdirsafe(const struct stat& st) {
    return S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
           ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

optread optload(mailopt& o, optproblem& p) {
    p = {};
    char path[optpathmax];
    if (!optpath(path)) return optread::unreadable;
    const char* dir = cfgdir();
    struct stat st {};
    if (sysstatat(AT_FDCWD, *dir ? dir : ".", &st, 0) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return optread::unreadable;
    } else if (!optdirsafe(st)) {
        return optread::unsafedir;
    }
    return optfile(path, o, p);
}

namespace {

// A warning put together piece by piece in its fixed buffer; what does not fit is cut.
struct warntext {
    std::span<char, optshowmax> out;
    std::size_t len = 0;

    warntext& operator<<(std::string_view s) {
        std::size_t n = std::min(s.size(), optshowmax - 1 - len);
        std::memcpy(out.data() + len, s.data(), n);
        len += n;
        out[len] = '\0';
        return *this;
    }
    warntext& operator<<(std::size_t n) {
        char digits[24];
        int k = std::snprintf(digits, sizeof digits, "%zu", n);
        return *this << std::string_view(digits, static_cast<std::size_t>(k));
    }
    // A value in double quotes, with after following it; a value too long for what after leaves
    // is cut and ends in "...".
    void quoted(std::string_view value, std::string_view after) {
        constexpr std::string_view more = "...";
        std::size_t room = optshowmax - 1 - len - std::min(optshowmax - 1 - len, after.size() + 2);
        *this << "\"";
        if (value.size() <= room) *this << value;
        else *this << value.substr(0, room > more.size() ? room - more.size() : 0) << more;
        *this << "\"" << after;
    }
};

}  // namespace

void optwarning(optread r, const optproblem& p, std::span<char, optshowmax> out) {
    out[0] = '\0';
    warntext w{out};
    const std::string_view name = optname, key = p.key, value = p.value;
    switch (r) {
    case optread::read:
    case optread::missing: return;
    case optread::unsafe: w << name << " can be changed by other users"; return;
    case optread::unsafedir: w << name << " can be replaced by other users"; return;
    case optread::unreadable: w << name << " cannot be read"; return;
    case optread::bad: break;
    }
    switch (p.fault) {
    case optfault::none: return;
    case optfault::form: w << name << ": line " << p.line << " is not KEY = value"; return;
    case optfault::toolong:
        if (p.line) w << name << ": line " << p.line << " is too long";
        else w << name << " is longer than " << setbytesmax / 1024 << " KiB";
        return;
    case optfault::unknown:
        w << name << ": unknown key " << key;
        if (!p.hidden) {
            w << " = ";
            w.quoted(value, "");
        }
        return;
    case optfault::twice:
        w << name << ": " << key << " given twice";
        if (!p.hidden) {
            w << " (";
            w.quoted(value, ")");
        }
        return;
    case optfault::value:
        w << name << ": bad value";
        if (p.hidden) {
            w << " for " << key;
            return;
        }
        w << " ";
        char after[optkeyshow + 8];
        std::snprintf(after, sizeof after, " for %s", p.key);
        w.quoted(value, after);
        return;
    }
}

tlsmode porttls(mailproto proto, std::uint16_t port) {
    constexpr std::uint16_t pop3s = 995, smtps = 465, submission = 587;
    if (proto == mailproto::pop3) return port == pop3s ? tlsmode::on : tlsmode::off;
    if (port == smtps) return tlsmode::on;
    return port == submission ? tlsmode::starttls : tlsmode::off;
}

tlsmode tlsfor(const mailopt& o, mailproto proto, std::uint16_t port) {
    if (proto == mailproto::pop3 && o.has(optkey::pop3tls)) return o.pop3tls;
    if (proto == mailproto::smtp && o.has(optkey::smtptls)) return o.smtptls;
    return porttls(proto, port);
}
