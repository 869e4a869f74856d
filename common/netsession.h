// The network line session: the one TCP connection of a run, used as a channel of text lines.
//
// Every operation acts on the run's single session. Where an operation fails it has already told
// the user (through the hooks below, by default the frame's windows), and the caller ends its run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::size_t linemax = 511;        // the longest line recvline delivers whole
constexpr std::size_t linebufsize = 513;    // the caller's buffer for recvline
constexpr std::size_t sendlinemax = 2048;   // the longest formatted line sendline sends
constexpr std::size_t replymax = 64 * 1024; // a reply longer than this is refused as too long
constexpr int drainmax = 30;                // seconds the close after QUIT is waited for at most
                                            // when the standard wait has no limit

// How the session reaches the screen; the frame's functions unless a test sets its own.
struct netui {
    void (*status)(const char* text);    // a Status window line, beginning with "\n"
    void (*warnbox)(const char* text);   // a general warning, waiting for a key
    void (*tcperr)(const char* text);    // the TCP/IP error window, waiting for a key
    void (*note)(const char* text);      // a message of the stack itself (wn_note)
    void (*pause)(int ms);               // the end report's pause
    void (*restore)();                   // gives the terminal back before the program ends
};
// A hook left null takes its default.
void netsetui(const netui& ui);

// Reads WATTCP.CFG (sockdelay, name servers, lookup limit, protocol trace), arms the break key
// for the session and arranges netstop at exit. A stack that cannot start ends the program with
// "Program halted" and exit code 1, a trace file that cannot be created with exit code 3; false
// is kept for a start that fails otherwise (the caller ends the run).
[[nodiscard]] bool netstart();

// The stack's standard wait in seconds (0: no limit).
int sockdelay();

// Resolves host (a dotted address, a name, optionally ":PORT" at its end) and starts a TCP
// connection to it, on port unless host names its own. False after a warning.
[[nodiscard]] bool netopen(const char* host, std::uint16_t port);

// 0 established; -1 failed or timed out (the error text says which).
int waitopen(int secs);

// Sends what is queued, then 0 when a complete line is ready; 1 the connection is gone; -1 timed
// out ("Connection timed out", and an orderly close begins). 0 also when more than 511 characters
// without a CR stand in the buffer: recvline then delivers 511 of them as a piece that does not
// end its line.
int waitline(int secs);

// Discards input until the connection is closed: 1 closed; -1 timed out (and reset).
int waitclose(int secs);

// The next line, without its line end, into buf (linebufsize bytes); its length. With ended
// given, it is set false for a piece of a longer line that goes on in the next call.
std::size_t recvline(char* buf, bool* ended = nullptr);

// How a reply came in.
enum class netres {
    ok,        // buf holds the reply's (last) line
    closed,    // the connection is gone before the reply was complete (waitline's 1)
    timedout,  // the reply was not complete in time (waitline's -1)
    toolong,   // the reply went on past replymax bytes; buf holds the start of its last line
};

// Tells whether a reply line is followed by more lines of the same reply.
using replymore = bool (*)(std::string_view line);

// Waits for one reply and reads it into buf (linebufsize bytes), all of it against one deadline
// set now. A reply line longer than recvline delivers whole is judged by its start: the rest of
// it is passed over, so that it is never taken for the reply to the next command. With more
// given, further lines are read while it says the last one goes on; buf then holds the last.
// netstatus is set as by waitline (0 for ok and toolong).
[[nodiscard]] netres waitreply(int secs, char* buf, replymore more = nullptr);

// Switches the receiving of lines to a message body, where only CR LF ends a line (on), or back
// to replies (off).
void netbody(bool on);

// The port of the connection netopen made (the default it was given, or the host's own).
std::uint16_t netport();

// Formats as printf and sends the result with CR LF; 0 and nothing sent when it would be longer
// than 2048 characters ("ERROR: tcp sock_Printf overrun").
int sendline(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Queues text followed by CR LF; its length.
int sendtext(std::string_view text);

// Queues text as it stands, without a line end: the pieces of one long line. Its length.
int sendpart(std::string_view text);

// True while what is queued can still go out: the connection is open and no send has failed
// or run out of time. A long message need not be read further once this is false.
bool netsending();

// Sends what is queued as far as the connection takes it now, without waiting; the next wait
// sends the rest. Lets a caller do its own work while the server is busy with a command.
void netpush();

// The error text of the connection ("" when none).
const char* neterror();

// Begins an orderly close: what is queued goes out, then FIN.
void netclose();

// "\n  Closing Connection...", QUIT, netclose, waitclose(sockdelay, or drainmax without limit).
void netquit();

// "\n  DONE!!!" and a 2-second pause after QUIT; else the error or "The Remote Host Closed
// Prematurely" as the last wait says.
void endreport();

// Resets an open connection and releases the stack; runs at exit once netstart has run.
void netstop();

// The result of the most recent wait (0, 1, -1), as the end report judges it.
std::int16_t netstatus();

// True once netquit has sent QUIT.
bool quitsent();
