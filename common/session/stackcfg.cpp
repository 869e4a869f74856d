// SPDX-License-Identifier: MIT
#include "stackcfg.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unistd.h>

#include "cfgdir.h"
#include "dirpath.h"
#include "hosttext.h"
#include "textkit.h"

constexpr char stackname[] = "WATTCP.CFG";  // the file's name, and the variable naming its folder
constexpr std::uint16_t dnsport = 53;       // a name server given without a port

// A whole decimal number from 0 to stackwaitmax; false for anything else.
static bool waitvalue(std::string_view v, int& out) {
    if (v.empty() || v.size() > 5) return false;
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > stackwaitmax) return false;
    out = n;
    return true;
}

// A name server address with an optional port, in the resolver's list form.
static bool nsvalue(std::string_view v, char (&out)[nstextmax]) {
    std::string_view host;
    std::uint16_t port = dnsport;
    if (!splitport(v, host, port)) host = v;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char text[INET6_ADDRSTRLEN + 1];
    if (host.empty() || host.size() >= sizeof text) return false;
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    unsigned char bin[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text, bin) == 1)
        std::snprintf(out, sizeof out, "%s:%u", text, static_cast<unsigned>(port));
    else if (inet_pton(AF_INET6, text, bin) == 1)
        std::snprintf(out, sizeof out, "[%s]:%u", text, static_cast<unsigned>(port));
    else return false;
    return true;
}

// The value as a NUL-terminated text in out; out is untouched when it is empty or does not fit.
static void copyvalue(std::string_view v, std::span<char> out) {
    if (v.empty() || v.size() >= out.size()) return;
    std::memcpy(out.data(), v.data(), v.size());
    out[v.size()] = '\0';
}

// A switch: an empty value, "0", "off", "no" or "false" (any case) is off, anything else on.
static bool stackswitch(std::string_view v) {
    for (const char* off : {"", "0", "off", "no", "false"})
        if (nocaseeq(v, off)) return false;
    return true;
}

// A key of the stack's own that means nothing here.
static bool stackkey(std::string_view key) {
    for (const char* k : {"MY_IP", "NETMASK", "GATEWAY", "COOKIE", "DOMAINSLIST", "HOSTNAME", "ETHIP", "MSS",
                          "BOOTP", "BOOTPTO", "INACTIVE", "MULTIHOMES", "PRINT", "DEBUG.MODE"})
        if (nocaseeq(key, k)) return true;
    return false;
}

// One reading of a settings file, WATTCP.CFG or one it includes.
struct stackreading {
    stackcfg& cfg;
    setrun& run;
    int depth;  // the INCLUDE nesting: 0 for WATTCP.CFG itself
    stackwarn warn;
};

static setread stackread(const stackreading& from, const char* path, int depth);

static void stackline(const stackreading& r, const setline& l) {
    setpair p;
    switch (setsplit(l.text, p)) {
    case setform::pair: break;
    case setform::blank: return;
    case setform::bad:
        if (r.warn.bad) r.warn.bad(r.warn.ctx, l);
        return;
    }
    stackcfg& cfg = r.cfg;
    bool good = true;  // the value of a known key could be used
    if (nocaseeq(p.key, "SOCKDELAY")) {
        good = waitvalue(p.value, cfg.sockdelay);
    } else if (nocaseeq(p.key, "DOMAINTO")) {
        good = waitvalue(p.value, cfg.domainto);
    } else if (nocaseeq(p.key, "NAMESERVER")) {
        if (cfg.nscount < nsmax) {
            good = nsvalue(p.value, cfg.ns[cfg.nscount]);
            if (good) ++cfg.nscount;
        }
    } else if (nocaseeq(p.key, "DEBUG.FILE")) {
        copyvalue(p.value, cfg.dbgfile);
    } else if (nocaseeq(p.key, "DEBUG.PROTO")) {
        cfg.dbgproto = stackswitch(p.value);
    } else if (nocaseeq(p.key, "INCLUDE")) {
        char path[setlinemax + 1] = "";  // a value is never longer than its line
        copyvalue(p.value, path);
        if (path[0] && r.depth < includemax) (void)stackread(r, path, r.depth + 1);
    } else {
        // The stack's other keys (addresses, BOOTP, DEBUG.MODE, ...) mean nothing on this platform
        // and are passed over quietly; a key it does not know at all (a misspelt one) is a bad line.
        good = stackkey(p.key);
    }
    if (!good && r.warn.bad) r.warn.bad(r.warn.ctx, l);
}

static setread stackread(const stackreading& from, const char* path, int depth) {
    const stackreading r{from.cfg, from.run, depth, from.warn};
    auto each = [&r](const setline& l) { stackline(r, l); };
    return setfileeach(r.run, path, each);
}

setread stackfile(stackcfg& cfg, const char* path, stackwarn warn) {
    setrun run;
    return stackread({cfg, run, 0, warn}, path, 0);
}

static bool readable(const char* path) { return ::access(path, R_OK) == 0; }

// path from dir and the file's name, when a readable file is there.
static bool foundin(std::string_view dir, char (&path)[stackpathmax]) {
    return dirjoin(dir, stackname, path) && readable(path);
}

bool stackpath(char (&path)[stackpathmax]) {
    if (const char* dir = std::getenv(stackname)) {
        if (foundin(dir, path)) return true;
        path[0] = '\0';
        return false;
    }
    // Installed in a system directory, the program looks in the settings directory instead of
    // its own; run from a build tree or a directory of the user's, in its own.
    if (progsystem()) {
        if (foundin(cfgdir(), path) || foundin("", path)) return true;
        path[0] = '\0';
        return false;
    }
    char exe[stackpathmax];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string_view self(exe, static_cast<std::size_t>(n));
        std::size_t slash = self.rfind('/');
        if (slash != std::string_view::npos && foundin(self.substr(0, slash + 1), path)) return true;
    }
    if (foundin("", path)) return true;
    path[0] = '\0';
    return false;
}

bool stackload(stackcfg& cfg, stackwarn warn) {
    char path[stackpathmax];
    if (!stackpath(path)) return false;
    setread r = stackfile(cfg, path, warn);
    return r == setread::read || r == setread::failed;
}

void stacknslist(const stackcfg& cfg, char* out, std::size_t size) {
    std::size_t used = 0;
    out[0] = '\0';
    for (std::size_t i = 0; i < cfg.nscount; ++i) {
        int n = std::snprintf(out + used, size - used, "%s%s", used ? "," : "", cfg.ns[i]);
        if (n < 0 || static_cast<std::size_t>(n) >= size - used) {
            out[used] = '\0';
            return;
        }
        used += static_cast<std::size_t>(n);
    }
}
