// SPDX-License-Identifier: MIT
// The frame shared by mailget and mailput: every window, text and exit of the two programs. The
// title and Status windows, the loading of POP.CFG, the three alert windows, the password window,
// the session's start, the words for what the session reports, the end report and the run end.
#pragma once

#include <cstdint>

#include "config.h"
#include "netsession.h"
#include "runfail.h"

enum class netprog { get, put };

// How the run was asked for on the command line.
struct runmode {
    bool batch = false;       // --batch: the plain-text face, even on a terminal
    bool verbose = false;     // --verbose: status lines and a summary on standard output; implies batch
    bool serverinfo = false;  // --serverinfo: what the server offers, no login; implies batch
    bool check = false;       // mailget --check: the count of waiting mail, nothing fetched; implies batch
    bool syslog = false;      // --syslog: the run's log to syslog (runlog.h)
};

// Chooses the face: the plain-text face (plainface.h) with --batch or --verbose, or when standard
// input or output is not a terminal; otherwise the window face, for which it starts the kit and
// opens the title and Status windows for prog. Then writes "\n  Getting Configuration..." and
// loads POP.CFG into cfg, its password scrambled as the file holds it (preplogin, authframe.h,
// unscrambles it). True when the run may go on; false after a warning about POP.CFG has been
// shown (records runfail::config, exit code 78), in which case the caller goes to runend(). A
// POP.CFG that holds a password and can be read by group or others is warned about once, and the
// run goes on. A window that cannot be opened ends the program with its message and
// exit code 1. From here on SIGTERM and SIGHUP end the program with 75, and so does a break in
// the plain-text face; a break in the window face ends it with 0.
[[nodiscard]] bool framestart(netprog prog, config& cfg, runmode mode = {});

// Takes the run's lock in dir (mailget: popplace, mailput: smtpfiles; "" the current directory),
// before any connection: a hidden file, ".mailget.lock" or ".mailput.lock", which no pattern of
// the message files, the queue or the temporary files matches. False after "another run is using
// <dir>" (records runfail::temporary, 75) or, when the lock file cannot be made, "Unable to lock
// <dir>" (runfail::localfile, 74); the caller goes to runend().
[[nodiscard]] bool lockrun(const char* dir);

// One thing the run has done, for the summary that --verbose writes at the end and the run's
// log line (runlog.h), which names every tally of the program by its row in runstate.cpp.
enum class tally {
    stored,     // mailget: a message stored in its file
    sent,       // mailput: a file delivered
    returned,   // mailput: a file given back as .POP
    kept,       // mailget: a message fetched in this run and left on the server (POP3.KEEP)
    oversized,  // mailget: a message left on the server as larger than POP3.MAXSIZE
    count,      // the number of tallies
};
void counted(tally t);

// mailget: message msg of size octets is larger than POP3.MAXSIZE and stays on the server:
// counted (tally::oversized), noted in the trace, named in the summary of --verbose and, in the
// window face, in the warning of bigwarn(). The first bigshowmax are named, the rest counted.
constexpr int bigshowmax = 8;
void oversized(int msg, std::uint64_t size);

// The window face, once the run's messages are fetched: a warning (runfail::none) that names the
// messages oversized() was told of; nothing in the plain-text face or when there were none.
void bigwarn();

// mailput: count gives the number of files its queue holds, asked at the run's end for the
// summary's count of files kept.
void countkept(int (*count)());

// True in the plain-text face.
[[nodiscard]] bool frameplain();

// Starts the run's session: its reports shown in the frame's words, the break key from now on
// ending the program (connection reset, "Terminating program", the break's code as framestart
// says), and the connection reset at every exit. A stack that cannot start ends the program with
// "Program halted" and exit code 1, a trace file that cannot be created with exit code 3. Bad lines
// of WATTCP.CFG are named, with file and line, in the plain-text face with --verbose only. Then
// MAILOPT.CFG is read into the session: when it cannot be used, its warning is shown and the run
// ends (records runfail::mailopt, 78), before any connection.
void startnet(netsess& s);

// netopen, with its warning when no connection could be started: "Failed to Resolve Host %s"
// (records runfail::nohost, 68; a lookup the break key cancelled: temporary in the plain-text face,
// nothing in the window face) or "Unable to Connect to Remote Host" (runfail::noconnect, 69).
// False after the warning.
[[nodiscard]] bool openhost(netsess& s, const char* host, std::uint16_t port);

// "\n  DONE!!!" and a 2-second pause after QUIT (in the plain-text face no pause, and no "DONE!!!"
// after a failure: the summary tells it); else the session's
// error or "The Remote Host Closed Prematurely" as its last wait says, recorded as
// runfail::temporary unless the run has recorded its failure before.
void endreport(const netsess& s);

// mailget's password window; false when the user ended the entry with ESC. pass receives the
// entry's 20 places (spaces where nothing was typed). In the plain-text face the password is read
// from the controlling terminal without echo (false for an empty line); without a terminal the
// run ends with a line naming POP3.PASSCMD as the way to give it (records runfail::config, 78).
[[nodiscard]] bool askpassword(char* pass);

// "\n  NO NEW MAIL!!!   Hit any key!!!", the 800 Hz tone and a wait for any key; in the plain-text
// face "NO NEW MAIL!!!" alone.
void nomail();

// One status message in the Status window; it should begin with "\n".
void status(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Waits for any key.
void anykey();

// Sounds 100 Hz for 500 ms, then 60 Hz for 500 ms.
void twotone();

// A setting that goes into a command holds a line break: "A setting in POP.CFG holds a line
// break", then the run end (records runfail::config, 78), before any connection.
[[noreturn]] void settingbreak();

// The alerts, each with the failure it stands for: f is recorded for the run first (runfailed;
// runfail::none, a warning that is no failure, records nothing), then the alert is shown. None of
// them returns a value; the failure recorded is what runend() later exits with. In the plain-text
// face each alert (protocol error, TCP/IP error, warning) and each note is one line on standard
// error, the program's name in front.
//
// The protocol error window: what was sent, what came back, a sample of what was expected; the
// port named is the one the session uses.
void protoerr(runfail f, const char* sent, const char* got, const char* expected);

// The TCP/IP error window with the session's error text.
void tcperr(runfail f, const char* text);

// The general warning window.
void warnbox(runfail f, const char* text);

// The general warning window for a local file that failed: text alone in the window face; in
// the plain-text face path (null: none) and the system's words for err behind it (err 0: reason,
// our own words; neither: text alone, as warnbox).
void filefailed(runfail f, const char* text, const char* path, int err, const char* reason = nullptr);

// The TCP/IP error window for a server whose EHLO reply has no STARTTLS; records runfail::tls.
void nostarttls();

// A message of the stack's own on the bottom row (after the end of the kit: standard error).
void note(const char* text);

// warnbox(f, text), then the run end: the program exits with the failure recorded (f unless one
// came before it).
[[noreturn]] void endwarned(runfail f, const char* text);

// A pause in which the break key is honoured.
void pause(int ms);

// Resets the session's connection, closes the Status and title windows, gives the terminal back
// (the plain-text face with --verbose: writes the summary) and exits with the code of the
// failure recorded (runfail.h), 0 when none was.
[[noreturn]] void runend();

// An alert whose window cannot be opened: its message on standard output after the terminal has
// been given back, exit code 1.
[[noreturn]] void frameabort(const char* message);

// Gives the screen back to the terminal (aside true), as for a password command that may ask on
// it, and takes it again and draws it anew (aside false). True when there was a screen to give
// back: the terminal is then the program's own.
bool frameaside(bool aside);

// The break key's end of the program ("Terminating program", the break's code as framestart
// says), for a break that a command in the terminal's foreground received in the program's place.
[[noreturn]] void passbreak();

// The tests' hooks. Every call of the frame goes through one table of calls, filled when the run
// starts: the window face, or the plain-text face when framestart chooses it. A test that runs a
// program's run in a child without a terminal puts its own calls in that table's place here, and
// records what the user would see.
struct frameui {
    void (*status)(const char* line);  // a Status window line
    void (*protoerr)(const char* sent, const char* got, const char* expected);
    void (*tcperr)(const char* text);   // waits for a key
    void (*warnbox)(const char* text);  // waits for a key
    void (*runend)();                   // the run's end, after the connection's reset; the exit follows
    void (*anykey)();                   // a wait for any key
    void (*note)(const char* text);     // a message of the stack's own
    void (*pause)(int ms);              // the end report's pause
};
// A hook left null keeps the face's own call; with a status hook the screen is never given aside
// (frameaside), with a warnbox hook every warning reaches it with the window's text alone, and with
// an anykey hook "NO NEW MAIL!!!" sounds no tone.
void framesetui(const frameui& ui);
