// SPDX-License-Identifier: MIT
#include "plainface.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "breakkey.h"
#include "fdhold.h"
#include "hosttext.h"
#include "noecho.h"
#include "safetext.h"
#include "sockio.h"
#include "sysio.h"

namespace {

constexpr std::size_t passreadmax = 256;  // a typed line longer than this is cut: no password is
constexpr char ttypath[] = "/dev/tty";    // the controlling terminal, whatever the standard files
constexpr char passprompt[] = "Account Password: ";

const char* progname = "";
bool verbose = false;

textset outset = textset::bytes;  // the locale's, from plainbegin on

// text with every byte that is not printable in the locale's encoding, and the backslash, as
// \xNN (safetext.h), appended to out.
void escaped(std::string& out, std::string_view text) { safetext(out, text, outset); }

void putline(std::FILE* f, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

// Writes all of text to fd; what a terminal will not take is given up.
void ttywrite(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = syswrite(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What is typed, in a buffer of its own that is wiped after use (a string could leave copies).
struct typed {
    char text[passreadmax];
    std::size_t len = 0;
    ~typed() { explicit_bzero(text, sizeof text); }
};

// Reads one line from the terminal into line; false at its end or on an error. A break is acted
// on after the echo is back.
bool ttyline(int fd, noecho& echo, typed& line) {
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        waitres w = pollwait({&p, 1}, {nolimit}, true);
        if (w == waitres::brk) {
            echo.restore();
            ttywrite(fd, "\n");
            brkcheck();
            continue;
        }
        if (w != waitres::ready) return false;
        char c;
        ssize_t n = sysread(fd, &c, 1);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return line.len > 0;
        if (c == '\n' || c == '\r') return true;
        if (line.len < sizeof line.text) line.text[line.len++] = c;
    }
}

}  // namespace

void plainbegin(const char* prog, bool verb) {
    progname = prog;
    verbose = verb;
    outset = localeset();
}

bool plainverbose() { return verbose; }

void plainstatus(std::string_view line) {
    if (!verbose) return;
    while (!line.empty() && (line.front() == '\n' || line.front() == ' ')) line.remove_prefix(1);
    std::string out;
    escaped(out, line);
    out += '\n';
    putline(stdout, out);
}

void plainsay(std::initializer_list<std::string_view> pieces) {
    std::string out = progname;
    out += ": ";
    bool outside = false;
    for (std::string_view p : pieces) {
        if (outside) escaped(out, p);
        else out += p;
        outside = !outside;
    }
    out += '\n';
    putline(stderr, out);
}

void plainwarn(std::string_view text) {
    bool ended = !text.empty() && (text.back() == '.' || text.back() == '!');
    plainsay({"", text, ended ? "" : "."});
}

void plainrefusal(std::string_view intro, std::string_view sent, std::string_view expected,
                  std::string_view got) {
    plainsay({intro, "", ": I sent \"", sent, "\", I should have received a reply like \"", expected,
              "\", instead I received \"", got, "\"."});
}

void plaintcperr(std::string_view error, std::string_view host, unsigned port, std::string_view words) {
    std::string_view name = host;
    std::uint16_t own = 0;
    if (!splitport(host, name, own)) name = host;
    std::string at = " port " + std::to_string(port);
    if (!words.empty()) at += ": " + std::string(words);
    at += ".";
    plainsay({"I got the TCP/IP error \"", error, "\" from ", name, at});
}

void plainlocal(std::string_view text, std::string_view path, std::string_view reason) {
    const std::string why = ": " + std::string(reason) + ".";
    if (path.empty()) plainsay({"", text, why});
    else plainsay({"", text, ": ", path, why});
}

void plainsummary(std::string_view text) {
    if (!verbose) return;
    std::string out;
    escaped(out, text);  // it names a directory of POP.CFG's
    out += '\n';
    putline(stdout, out);
}

plainpass plainpassword(char* pass, std::size_t places) {
    fdhold tty(sysopen(ttypath, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.get() < 0) return plainpass::noterminal;
    typed line;
    bool got;
    {
        noecho echo(tty.get(), {.lines = true});
        ttywrite(tty.get(), passprompt);
        got = ttyline(tty.get(), echo, line);
        echo.restore();
        ttywrite(tty.get(), "\n");
    }
    std::size_t n = line.len < places ? line.len : places;
    std::memset(pass, ' ', places);
    std::memcpy(pass, line.text, n);
    pass[places] = '\0';
    bool blank = true;
    for (std::size_t i = 0; i < places; ++i) blank = blank && pass[i] == ' ';
    return got && !blank ? plainpass::entered : plainpass::empty;
}
