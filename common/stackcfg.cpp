/*
 * Finds a text file of "key = value" lines and reads the keys it knows into a stackcfg. stackload
 * takes the path from stackpath and gives it to stackfile, which passes each line to stackline;
 * stackparse does the same for text already in memory. An INCLUDE line leads back into stackfile
 * one level deeper with the same stackcfg, so settings build up in reading order. A number,
 * address or path that is refused leaves its field as it was, and reading goes on.
 */
#include "stackcfg.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "dirpath.h"
#include "hosttext.h"

constexpr char stackname[] = "WATTCP.CFG";  // the file's name, and the variable naming its folder
constexpr std::uint16_t dnsport = 53;       // a name server given without a port

// Also takes off the line end that getline leaves, "\r" included. The cast matters: isspace is
// undefined for a negative char.
static std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The line without its comment: "#" or ";" outside double quotes starts one.
static std::string_view uncomment(std::string_view line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') quoted = !quoted;
        else if (!quoted && (c == '#' || c == ';')) return line.substr(0, i);
    }
    return line;
}

static std::string_view unquote(std::string_view v) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return trim(v.substr(1, v.size() - 2));
    return v;
}

// A whole decimal number from 0 to stackwaitmax; false for anything else.
static bool waitvalue(std::string_view v, int& out) {
    // Five digits give at most 99999, so n cannot overflow before the range check.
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
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    char text[INET6_ADDRSTRLEN + 1];
    // inet_pton needs a terminated string and host is only a view, so it is copied; the size check
    // leaves room for the NUL.
    if (host.empty() || host.size() >= sizeof text) return false;
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    unsigned char bin[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text, bin) == 1)
        std::snprintf(out, sizeof out, "%s:%u", text, static_cast<unsigned>(port));
    else if (inet_pton(AF_INET6, text, bin) == 1)
        std::snprintf(out, sizeof out, "[%s]:%u", text, static_cast<unsigned>(port));
    else
        return false;
    return true;
}

// An empty or overlong value is dropped whole, never cut, and out keeps what it had.
static void copyvalue(std::string_view v, char (&out)[stackpathmax]) {
    if (v.empty() || v.size() >= stackpathmax) return;
    std::memcpy(out, v.data(), v.size());
    out[v.size()] = '\0';
}

static bool keyis(std::string_view key, const char* name) {
    // The lengths are compared first because key is not terminated, and strncasecmp alone would
    // let a longer name match on its first characters.
    return key.size() == std::strlen(name) && strncasecmp(key.data(), name, key.size()) == 0;
}

static void stackline(stackcfg& cfg, std::string_view line, int depth) {
    line = uncomment(line);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = unquote(trim(line.substr(eq + 1)));
    if (keyis(key, "SOCKDELAY")) {
        waitvalue(value, cfg.sockdelay);
    } else if (keyis(key, "DOMAINTO")) {
        waitvalue(value, cfg.domainto);
    } else if (keyis(key, "NAMESERVER")) {
        // The count goes up only for an accepted address, so a refused one leaves its slot to the
        // next line.
        if (cfg.nscount < nsmax && nsvalue(value, cfg.ns[cfg.nscount])) ++cfg.nscount;
    } else if (keyis(key, "DEBUG.FILE")) {
        copyvalue(value, cfg.dbgfile);
    } else if (keyis(key, "DEBUG.PROTO")) {
        cfg.dbgproto = !value.empty();
    } else if (keyis(key, "INCLUDE")) {
        char path[stackpathmax] = "";
        copyvalue(value, path);
        // path stays empty when copyvalue refused the value. The depth limit ends a file that
        // includes itself, and an included file that cannot be opened is skipped.
        if (path[0] && depth < includemax) stackfile(cfg, path, depth + 1);
    }
    // Every other key (addresses, BOOTP, DEBUG.MODE, ...) means nothing on this platform.
}

void stackparse(stackcfg& cfg, std::string_view text, int depth) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        stackline(cfg, line, depth);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

bool stackfile(stackcfg& cfg, const char* path, int depth) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    // getline allocates this buffer and grows it as needed, so it is freed once, after the loop.
    // Each call overwrites it, so stackline must copy whatever it keeps.
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) stackline(cfg, {line, static_cast<std::size_t>(n)}, depth);
    std::free(line);
    std::fclose(f);
    return true;
}

static bool readable(const char* path) { return ::access(path, R_OK) == 0; }

bool stackpath(char (&path)[stackpathmax]) {
    // Once the variable is set, its folder alone counts: a file missing there does not lead on to
    // the program's folder or the current one.
    if (const char* dir = std::getenv(stackname)) {
        if (dirjoin(dir, stackname, path) && readable(path)) return true;
        path[0] = '\0';
        return false;
    }
    char exe[stackpathmax];
    // readlink writes no NUL, so the path is taken by its returned length.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string_view self(exe, static_cast<std::size_t>(n));
        std::size_t slash = self.rfind('/');
        if (slash != std::string_view::npos &&
            dirjoin(self.substr(0, slash + 1), stackname, path) && readable(path))
            return true;
    }
    if (dirjoin("", stackname, path) && readable(path)) return true;
    path[0] = '\0';
    return false;
}

bool stackload(stackcfg& cfg) {
    char path[stackpathmax];
    return stackpath(path) && stackfile(cfg, path);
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
