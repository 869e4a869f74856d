// The frame shared by mailget and mailput: every window, text and exit of the two programs. The
// title and Status windows, the loading of POP.CFG, the three alert windows, the password window,
// the session's start, the words for what the session reports, the end report and the run end.
#pragma once

#include <cstdint>

#include "config.h"
#include "netsession.h"

enum class netprog { get, put };

// Starts the kit and opens the title and Status windows for prog, writes "\n  Getting
// Configuration..." and loads POP.CFG into cfg (mailget: the password unscrambled). True when the
// run may go on; false after a warning about POP.CFG has been shown, in which case the caller goes
// to runend(). A window that cannot be opened ends the program with its message and exit code 1.
[[nodiscard]] bool framestart(netprog prog, config& cfg);

// Starts the run's session: its reports shown in the frame's words, the break key from now on
// ending the program (connection reset, "Terminating program", exit code 0), and the connection
// reset at every exit. A stack that cannot start ends the program with "Program halted" and exit
// code 1, a trace file that cannot be created with exit code 3. Then MAILOPT.CFG is read into the
// session: when it cannot be used, its warning is shown and the run ends, before any connection.
void startnet(netsess& s);

// netopen, with its warning when no connection could be started: "Failed to Resolve Host %s" or
// "Unable to Connect to Remote Host". False after the warning.
[[nodiscard]] bool openhost(netsess& s, const char* host, std::uint16_t port);

// "\n  DONE!!!" and a 2-second pause after QUIT; else the session's error or "The Remote Host
// Closed Prematurely" as its last wait says.
void endreport(const netsess& s);

// mailget's password window; false when the user ended the entry with ESC. pass receives the
// entry's 20 places (spaces where nothing was typed).
[[nodiscard]] bool askpassword(char* pass);

// "\n  NO NEW MAIL!!!   Hit any key!!!", the 800 Hz tone and a wait for any key.
void nomail();

// One status message in the Status window; it should begin with "\n".
void status(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Waits for any key.
void anykey();

// Sounds 100 Hz for 500 ms, then 60 Hz for 500 ms.
void twotone();

// A setting that goes into a command holds a line break: "A setting in POP.CFG holds a line
// break", then the run end, before any connection.
[[noreturn]] void settingbreak();

// The protocol error window: what was sent, what came back, a sample of what was expected; the
// port named is the one the session uses.
void protoerr(const char* sent, const char* got, const char* expected);

// The TCP/IP error window for a server whose EHLO reply has no STARTTLS.
void nostarttls();

// The TCP/IP error window with the session's error text.
void tcperr(const char* text);

// The general warning window.
void warnbox(const char* text);

// A message of the stack's own on the bottom row (after the end of the kit: standard error).
void note(const char* text);

// A pause in which the break key is honoured.
void pause(int ms);

// Resets the session's connection, closes the Status and title windows, gives the terminal back
// and exits with code 0.
[[noreturn]] void runend();

// An alert whose window cannot be opened: its message on standard output after the terminal has
// been given back, exit code 1.
[[noreturn]] void frameabort(const char* message);

// Gives the screen back to the terminal (aside true), as for a password command that may ask on
// it, and takes it again and draws it anew (aside false). True when there was a screen to give
// back: the terminal is then the program's own.
bool frameaside(bool aside);

// The break key's end of the program ("Terminating program", exit code 0), for a break that a
// command in the terminal's foreground received in the program's place.
[[noreturn]] void framebreak();

// How the frame reaches the screen; its own windows unless a test sets its own. A test that
// runs a program's run in a child without a terminal records here what the user would see.
struct frameui {
    void (*status)(const char* line);  // a Status window line
    void (*protoerr)(const char* sent, const char* got, const char* expected);
    void (*tcperr)(const char* text);   // waits for a key
    void (*warnbox)(const char* text);  // waits for a key
    void (*runend)();                   // the run's end, after the connection's reset; exit code 0 follows
    void (*anykey)();                   // a wait for any key
    void (*note)(const char* text);     // a message of the stack's own
    void (*pause)(int ms);              // the end report's pause
};
// A hook left null keeps the frame's own.
void framesetui(const frameui& ui);
