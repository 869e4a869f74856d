// The frame shared by mailget and mailput: title and Status windows, the loading of POP.CFG,
// the three alert windows and the end of the run.
#pragma once

#include "config.h"

enum class netprog { get, put };

// Starts the kit and opens the title and Status windows for prog (mailget also seeds its random
// generator), writes "\n  Getting Configuration..." and loads POP.CFG into cfg (mailget: the
// password unscrambled). True when the run may go on; false after a warning about POP.CFG has
// been shown, in which case the caller goes to runend(). A window that cannot be opened ends
// the program with its message and exit code 1.
[[nodiscard]] bool framestart(netprog prog, config& cfg);

// One status message in the Status window; it should begin with "\n".
void status(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Waits for any key.
void anykey();

// Sounds 100 Hz for 500 ms, then 60 Hz for 500 ms.
void twotone();

// The protocol error window: what was sent, what came back, a sample of what was expected.
void protoerr(const char* sent, const char* got, const char* expected);

// The TCP/IP error window with the session's error text.
void tcperr(const char* text);

// The general warning window.
void warnbox(const char* text);

// Closes the Status and title windows, ends the kit and exits with code 0.
[[noreturn]] void runend();

// How the frame reaches the screen; its own windows unless a test sets its own. A test that
// runs a program's run in a child without a terminal records here what the user would see.
struct frameui {
    void (*status)(const char* line);                                     // a Status window line
    void (*protoerr)(const char* sent, const char* got, const char* expected);
    void (*tcperr)(const char* text);                                     // waits for a key
    void (*warnbox)(const char* text);                                    // waits for a key
    void (*runend)();   // the run's end; exit code 0 follows should it return
    void (*anykey)();   // a wait for any key
};
// A hook left null keeps the frame's own.
void framesetui(const frameui& ui);

// An alert whose window cannot be opened: its message on standard output after the terminal has
// been given back, exit code 1. Also used by mailget's password window.
[[noreturn]] void frameabort(const char* message);
