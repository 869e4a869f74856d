// SPDX-License-Identifier: MIT
#include "passin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "noecho.h"
#include "textkit.h"

namespace {

// Reads one password line byte by byte into a buffer that is wiped on every return, then judges
// the line as a whole and copies it into the caller's zeroed array only when it passes.
constexpr std::size_t passlinemax = 1024;  // a longer line is no password: reading stops there
constexpr const char* prompt = "Account Password: ";

// The line as typed, wiped when it goes.
struct passline {
    char text[passlinemax];
    ~passline() { explicit_bzero(text, sizeof text); }
};

}  // namespace

passin readpass(int fd, char (&pass)[cfgpasssize]) {
    std::memset(pass, 0, sizeof pass);
    passline held;
    char(&line)[passlinemax] = held.text;
    std::size_t n = 0;
    bool toolong = false;
    {
        bool terminal = isatty(fd) == 1;
        if (terminal) {
            std::fputs(prompt, stderr);
            std::fflush(stderr);
        }
        noecho quiet(terminal ? fd : -1, {.enter = true, .signals = true});
        for (;;) {
            char c;
            // One byte at a time, so that input after the line end stays unread in fd.
            ssize_t got = read(fd, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return passin::failed;
            if (got == 0 || c == '\n') break;
            // Tested before the store: 1024 bytes fit, and one more that is not a line end stops
            // the loop.
            if (n == sizeof line) {
                toolong = true;
                break;
            }
            line[n++] = c;
        }
    }
    std::string_view text(line, n);
    if (toolong) return passin::toolong;
    // Looked for before trimming, so that trim cannot remove one unnoticed.
    if (holdscontrol(text)) return passin::control;
    text = trim(text);
    if (text.empty()) return passin::empty;
    if (text.size() > cfgpasssize - 1) return passin::toolong;
    std::memcpy(pass, text.data(), text.size());
    return passin::good;
}
