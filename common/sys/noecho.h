// SPDX-License-Identifier: MIT
// A terminal's echo turned off while a password is typed, and given back at every end: when the
// object goes, on restore(), and (when asked) on a signal that ends the program meanwhile.
#pragma once

// How the terminal is set while the echo is off.
struct echomode {
    bool enter = false;    // the Enter that ends the line still moves on to the next (ECHONL)
    bool lines = false;    // line mode (ICANON) on, whatever the terminal had
    bool signals = false;  // SIGINT, SIGTERM, SIGHUP and SIGQUIT give the modes back, then end
                           // the program as they would by default
};

// Echo off on fd for the life of the object; nothing changes when fd is not a terminal (or -1).
// One such object at a time.
class noecho {
public:
    noecho(int fd, echomode m);
    ~noecho();
    // The modes as they were, at once; the destructor then does nothing.
    void restore();
    noecho(const noecho&) = delete;
    noecho& operator=(const noecho&) = delete;

private:
    int fd = -1;  // the terminal while its modes are changed, else -1
    bool signals = false;
};
