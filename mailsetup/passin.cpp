// SPDX-License-Identifier: MIT
#include "passin.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::size_t linemax = 1024;  // a longer line is no password: reading stops there
constexpr const char* prompt = "Account Password: ";
constexpr int endsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal as it was, for the signal handler to put back.
int termfd = -1;
struct termios saved;

void restoreterm(int sig) {
    tcsetattr(termfd, TCSAFLUSH, &saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Echo off on fd for the life of the object, with the handlers that put it back on a signal.
class noecho {
public:
    explicit noecho(int fd) {
        if (tcgetattr(fd, &saved) != 0) return;
        termfd = fd;
        for (int s : endsignals) signal(s, restoreterm);
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // the Enter that ends the line still moves to the next one
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    ~noecho() {
        if (termfd < 0) return;
        tcsetattr(termfd, TCSAFLUSH, &saved);
        for (int s : endsignals) signal(s, SIG_DFL);
        termfd = -1;
    }
    noecho(const noecho&) = delete;
    noecho& operator=(const noecho&) = delete;
};

bool iscontrol(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The line as typed, wiped when it goes.
struct passline {
    char text[linemax];
    ~passline() { explicit_bzero(text, sizeof text); }
};

}  // namespace

passin readpass(int fd, char (&pass)[cfgpasssize]) {
    std::memset(pass, 0, sizeof pass);
    passline held;
    char(&line)[linemax] = held.text;
    std::size_t n = 0;
    bool toolong = false;
    {
        bool terminal = isatty(fd) == 1;
        if (terminal) {
            std::fputs(prompt, stderr);
            std::fflush(stderr);
        }
        noecho quiet(terminal ? fd : -1);
        for (;;) {
            char c;
            ssize_t got = read(fd, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return passin::failed;
            if (got == 0 || c == '\n') break;
            if (n == sizeof line) {
                toolong = true;
                break;
            }
            line[n++] = c;
        }
    }
    std::string_view text(line, n);
    if (toolong) return passin::toolong;
    for (char c : text)
        if (iscontrol(static_cast<unsigned char>(c))) return passin::control;
    std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return passin::empty;
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    if (text.size() > cfgpasssize - 1) return passin::toolong;
    std::memcpy(pass, text.data(), text.size());
    return passin::good;
}
