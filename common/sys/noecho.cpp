// SPDX-License-Identifier: MIT
#include "noecho.h"

#include <csignal>
#include <termios.h>

namespace {

constexpr int endsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal as it was, for the signal handler to put back.
int termfd = -1;
termios saved{};

void restoreterm(int sig) {
    (void)tcsetattr(termfd, TCSAFLUSH, &saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

noecho::noecho(int f, echomode m) {
    termios was{};
    if (f < 0 || tcgetattr(f, &was) != 0) return;
    termios quiet = was;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    if (m.enter) quiet.c_lflag |= ECHONL;
    if (m.lines) quiet.c_lflag |= ICANON;
    saved = was;
    termfd = f;
    if (m.signals)
        for (int s : endsignals) signal(s, restoreterm);
    signals = m.signals;
    fd = f;
    if (tcsetattr(f, TCSAFLUSH, &quiet) != 0) restore();
}

void noecho::restore() {
    if (fd < 0) return;
    (void)tcsetattr(fd, TCSAFLUSH, &saved);
    if (signals)
        for (int s : endsignals) signal(s, SIG_DFL);
    fd = -1;
    termfd = -1;
}

noecho::~noecho() { restore(); }
