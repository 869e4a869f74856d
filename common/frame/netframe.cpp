// SPDX-License-Identifier: MIT
#include "netframe.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "breakkey.h"
#include "names.h"
#include "netsession.h"
#include "plainface.h"
#include "resolver.h"
#include "runlog.h"
#include "runstate.h"
#include "winkit.h"

namespace {

constexpr int kitwrite = 256;  // one formatted write of the kit holds fewer characters
constexpr int shownmax = 200;  // a received reply is cut to this in the protocol error window
constexpr int centremax = 68;  // the widest centring field of the alerts

// Everything in which mailget and mailput differ.
struct progtexts {
    const char* module;      // first line of the title window
    const char* protoline1;  // first line of the protocol error window
    const char* protoline9;
    int port;    // the program's standard port, named in line 10 unless another is used
    int centre;  // the field in which the alerts centre their text
    const char* tcpfirst;
    const char* tcplast;
    const char* warnlast;
    winplace tcpwin;
    winplace warnwin;
    const char* name;        // the program's name, in front of the plain-text face's lines
    const char* plainproto;  // the protocol error window's first line as the plain face says it
    const char* passcmd;     // the setting that gives the password without a terminal
    const char* contlast;    // the last line of a warning after which the run goes on
};

constexpr progtexts gettexts = {
    "    Quelmar POP3 Module Version 1.00d\n",
    " The remote POP server is having problems understanding me.\n\n",
    " are found, please make sure that a POP3 (RFC-1225 compliant)\n",
    110,
    42,
    "           I got the TCP/IP error\n",
    "\n           Press any key to quit.",
    "\n           Press any key to quit.",
    gettcpplace,
    getwarnplace,
    "mailget",
    "The remote POP server is having problems understanding me",
    "POP3.PASSCMD",
    "\n         Press any key to continue.",
};

constexpr progtexts puttexts = {
    "   Quelmar SMTP Module Version 1.00d\n",
    " The remote SMTP server is having problems understanding me.\n\n",
    " are found, please make sure that a SMTP (RFC-821 compliant)\n",
    25,
    68,
    "                       I got the TCP/IP error\n",
    "\n                        Press any key to quit.",
    "\n                      Press any key to continue.",
    puttcpplace,
    putwarnplace,
    "mailput",
    "The remote SMTP server is having problems understanding me",
    "SMTP.PASSCMD",
    "\n                      Press any key to continue.",
};

// The password entry of mailget, in its window.
constexpr int passrow = 0;  // the window's first inside row
constexpr int passcol = 1;  // its second inside column
constexpr int passattr = attrfield;
constexpr char passfill = '_';
constexpr int passlen = 20;  // places of the entry field
constexpr char passprompt[] = "Account Password: ";
constexpr char passhelp[] =
    " Please enter the appropriate Password for your account here.                   ";

constexpr int endpausems = 2000;  // the pause after "DONE!!!"
constexpr int nomailhz = 800;     // the tone after "NO NEW MAIL!!!"
constexpr int nomailms = 500;

// The two notice lines under the module line: the first ends its line, the second does not.
constexpr const char* notice1 = "    (c) Quelmar mail gateway\n";
constexpr const char* notice2 = "    POP3 and SMTP for local mail files";

// ---- the faces ----
//
// The frame reaches the screen only through one table of calls, filled once: the window face,
// the plain-text face (plainface.h), or the window face with the calls a test has hooked in its
// place (framesetui).
struct face {
    bool text;  // the plain-text face
    void (*status)(const char* line);
    void (*protoerr)(const char* sent, const char* got, const char* expected);
    void (*tcperr)(const char* text);
    void (*warn)(const char* text, const char* last);  // a warning with its window's last line
    void (*filefailed)(const char* text, const char* path, int err, const char* reason);
    void (*noconnect)(const netsess& s);                    // "Unable to Connect to Remote Host"
    void (*unresolved)(const char* text, const char* why);  // why: the resolver's words, "" none
    void (*note)(const char* text);
    void (*pause)(int ms);
    void (*anykey)();
    void (*twotone)();
    void (*nomail)();
    bool (*password)(char* pass);
    bool (*aside)(bool aside);               // frameaside
    void (*passedover)(const char* detail);  // a bad line of WATTCP.CFG
    void (*notrace)(const char* file);       // the trace file cannot be made: ends the program
    void (*closing)(int code);  // the run end before the terminal is given back (the hooks' exits)
};

extern const face winface;  // the window face, below: the face until framestart chooses

// What the frame holds for the run, in one place.
struct framestate {
    const progtexts* texts = &gettexts;  // the program's own texts (framestart)
    const face* base = &winface;         // the face framestart chose
    const face* ui = &winface;           // the face every call goes through: base with the hooks over it
    face hookface{};                     // base with the hooks over it, once framestart has run
    frameui hooks{};                     // the calls a test has hooked (framesetui)
    char hostshown[sendlinemax] = "";    // the host openhost was given, for the plain TCP/IP error
    bool lookupbroken = false;           // the break key cancelled the name lookup
    netsess* live = nullptr;             // the run's session once it is started: reset at every exit
    wnwin* titlewin = nullptr;           // the Title window of the window face, once it is open
    wnwin* statuswin = nullptr;          // its Status window
};

framestate fs;

// The port named in an alert: the session's, else the program's standard one.
unsigned portshown() {
    return fs.live && netport(*fs.live) ? netport(*fs.live) : static_cast<unsigned>(fs.texts->port);
}

// ---- the window face ----

wnwin* openwin(const winplace& p) {
    wnwin* w = wn_open(winstyle, p.row, p.col, p.width, p.height, p.attr, p.battr);
    if (!w) frameabort(p.failmsg);
    return w;
}

// Beeps, waits for any key and closes the alert window.
void alertend(wnwin* w) {
    twotone();
    v_getch();
    wn_close(w);
}

// " %s\n" with text centred in the program's field (a text as wide or wider stands unchanged).
void centreline(wnwin* w, const char* text) {
    char copy[kitwrite];
    char field[centremax + 1];
    std::snprintf(copy, sizeof copy, "%s", text);
    wn_printf(w, " %s\n", wn_scenter(copy, field, fs.texts->centre));
}

void winstatus(const char* line) {
    if (fs.statuswin) wn_printf(fs.statuswin, "%s", line);
}

void winprotoerr(const char* sent, const char* got, const char* expected) {
    wnwin* w = openwin(protoplace);
    wn_printf(w, "%s", fs.texts->protoline1);
    wn_printf(w, " I sent:\n");
    wn_printf(w, "   %.*s\n\n", shownmax, sent);
    wn_printf(w, " I should have recieved a reply like:\n");
    wn_printf(w, "   %.*s\n\n", shownmax, expected);
    wn_printf(w, " Instead I recieved the following:\n");
    wn_printf(w, "   %.*s\n\n", shownmax, got);
    wn_printf(w, " Please check your user configuration for errors.  If none\n");
    wn_printf(w, "%s", fs.texts->protoline9);
    wn_printf(w, " server is available on port %u of the remote host.\n", portshown());
    wn_printf(w, "\n Press any key to quit.");
    alertend(w);
}

void wintcperr(const char* text) {
    wnwin* w = openwin(fs.texts->tcpwin);
    wn_printf(w, "%s", fs.texts->tcpfirst);
    centreline(w, text);
    wn_printf(w, "%s", fs.texts->tcplast);
    alertend(w);
}

void winwarn(const char* text, const char* last) {
    wnwin* w = openwin(fs.texts->warnwin);
    centreline(w, text);
    wn_printf(w, "%s", last);
    alertend(w);
}

// The window shows the text alone.
void winfilefailed(const char* text, const char*, int, const char*) { warnbox(runfail::none, text); }
void winnoconnect(const netsess&) { warnbox(runfail::none, "Unable to Connect to Remote Host"); }
void winunresolved(const char* text, const char*) { warnbox(runfail::none, text); }

void winpause(int ms) { brkpause(ms); }
void winanykey() { v_getch(); }

void wintwotone() {
    wn_tone(100, 500);
    wn_tone(60, 500);
}

void winnomail() {
    status("\n  NO NEW MAIL!!!   Hit any key!!!");
    wn_tone(nomailhz, nomailms);
    anykey();
}

bool winpassword(char* pass) {
    wnwin* w = openwin(passplace);
    wn_gpword(wnmodenow, nullptr, 0, w, passrow, passcol, passprompt, passattr, passfill, passlen, pass,
              passhelp, "");
    wn_close(w);
    return wns_escape != 1;
}

[[noreturn]] void framebreak();
[[noreturn]] void onbreak();

// The screen aside for a password command: the kit ends curses (the terminal as it found it) and
// starts again after, the frame's break handler put back in place of the kit's.
bool winaside(bool aside) {
    static bool away = false;
    if (aside) {
        if (!fs.statuswin) return false;
        wn_exit();
        away = true;
        return true;
    }
    if (!away) return false;
    away = false;
    if (!wn_init()) frameabort(titleplace.failmsg);
    brkhandler(fs.live ? onbreak : framebreak);
    return true;
}

void winpassedover(const char*) {}  // the window face passes over a bad line without a word

[[noreturn]] void halt(int code, const char* first, const char* second);

void winnotrace(const char*) { halt(exitnotrace, "ERROR:unable to open debug file!", nullptr); }

void closewins() {
    if (fs.statuswin) wn_close(fs.statuswin);
    if (fs.titlewin) wn_close(fs.titlewin);
    fs.statuswin = fs.titlewin = nullptr;
}

void winclosing(int) { closewins(); }

const face winface = {
    false,        winstatus,     winprotoerr, wintcperr,     winwarn,    winfilefailed,
    winnoconnect, winunresolved, wn_note,     winpause,      winanykey,  wintwotone,
    winnomail,    winpassword,   winaside,    winpassedover, winnotrace, winclosing,
};

// ---- the plain-text face ----

void textstatus(const char* line) { plainstatus(line); }

void textprotoerr(const char* sent, const char* got, const char* expected) {
    plainrefusal(fs.texts->plainproto, sent, expected, {got, strnlen(got, shownmax)});
}

void texttcperr(const char* text) {
    int err = fs.live ? netsyserr(*fs.live) : 0;
    plaintcperr(text, fs.hostshown, portshown(), err ? std::strerror(err) : "");
}

void textwarn(const char* text, const char*) { plainwarn(text); }

// The path and the system's words for err behind the text (err 0: reason, our own words;
// neither: the text alone).
void textfilefailed(const char* text, const char* path, int err, const char* reason) {
    const char* why = err ? std::strerror(err) : reason;
    if (!why) return plainwarn(text);
    plainlocal(text, path ? path : "", why);
}

// The host, the port and the system's words behind the window's text.
void textnoconnect(const netsess& s) {
    if (!netsyserr(s)) return warnbox(runfail::none, "Unable to Connect to Remote Host");
    const std::string at = " port " + std::to_string(netport(s)) + ": " + std::strerror(netsyserr(s)) + ".";
    plainsay({"Unable to Connect to Remote Host ", fs.hostshown, at});
}

// The resolver's words behind the window's text.
void textunresolved(const char* text, const char* why) {
    if (!why[0]) return warnbox(runfail::none, text);
    plainlocal(text, "", why);
}

void textnote(const char* text) { plainsay({"", text}); }
void nothing() {}
void nowait(int) {}
void textnomail() { status("NO NEW MAIL!!!"); }

// The password from the controlling terminal without echo; without one the run ends.
bool textpassword(char* pass) {
    switch (plainpassword(pass, passlen)) {
    case plainpass::entered: return true;
    case plainpass::empty: return false;
    case plainpass::noterminal: break;
    }
    runfailed(runfail::config);
    plainsay({"the password is asked at every run and there is no terminal to ask on; give it with ",
              fs.texts->passcmd, " in MAILOPT.CFG, or store it with mailsetup."});
    logfailure("the password is asked at every run and there is no terminal to ask on");
    runend();
}

// No screen to give back: the terminal is the command's whenever there is one.
bool textaside(bool aside) { return aside && isatty(STDIN_FILENO) != 0; }

void textpassedover(const char* detail) {
    if (plainverbose()) plainsay({"a bad line in ", detail, " was passed over"});
}

// The file and the system's words: what to put right is not in the window's text.
void textnotrace(const char* file) {
    const std::string why = std::string(": ") + std::strerror(errno) + ".";
    plainsay({"ERROR:unable to open debug file! ", file, why});
    std::exit(exitnotrace);
}

void textclosing(int) { runsummary(); }

constexpr face textface = {
    true,          textstatus,     textprotoerr, texttcperr,     textwarn,    textfilefailed,
    textnoconnect, textunresolved, textnote,     nowait,         nothing,     nothing,
    textnomail,    textpassword,   textaside,    textpassedover, textnotrace, textclosing,
};

// ---- the tests' hooks over the window face ----

void hookstatus(const char* line) { fs.hooks.status(line); }
void hookprotoerr(const char* sent, const char* got, const char* expected) {
    fs.hooks.protoerr(sent, got, expected);
}
void hooktcperr(const char* text) { fs.hooks.tcperr(text); }
void hookwarn(const char* text, const char*) { fs.hooks.warnbox(text); }
void hooknote(const char* text) { fs.hooks.note(text); }
void hookpause(int ms) { fs.hooks.pause(ms); }
void hookanykey() { fs.hooks.anykey(); }
bool hookaside(bool) { return false; }  // a test's Status lines are no screen to give back

// "NO NEW MAIL!!!" and the wait for a key, without the tone.
void hooknomail() {
    status("\n  NO NEW MAIL!!!   Hit any key!!!");
    anykey();
}

void hookclosing(int code) {
    fs.hooks.runend();
    std::exit(code);
}

// The face under the hooks: the hooked calls in place of its own. With a warnbox hook every
// warning reaches it with the window's text alone; with an anykey hook "NO NEW MAIL!!!" sounds no
// tone in the window face.
face hookover(const face& f) {
    const frameui& h = fs.hooks;
    const bool warns = h.warnbox != nullptr;
    return {
        .text = f.text,
        .status = h.status ? hookstatus : f.status,
        .protoerr = h.protoerr ? hookprotoerr : f.protoerr,
        .tcperr = h.tcperr ? hooktcperr : f.tcperr,
        .warn = warns ? hookwarn : f.warn,
        .filefailed = warns ? winfilefailed : f.filefailed,
        .noconnect = warns ? winnoconnect : f.noconnect,
        .unresolved = warns ? winunresolved : f.unresolved,
        .note = h.note ? hooknote : f.note,
        .pause = h.pause ? hookpause : f.pause,
        .anykey = h.anykey ? hookanykey : f.anykey,
        .twotone = f.twotone,
        .nomail = h.anykey && !f.text ? hooknomail : f.nomail,
        .password = f.password,
        .aside = h.status ? hookaside : f.aside,
        .passedover = f.passedover,
        .notrace = f.notrace,
        .closing = h.runend ? hookclosing : f.closing,
    };
}

// The face for the run: f, with the hooks a test has set over it.
void facefor(const face& f) {
    fs.base = &f;
    fs.hookface = hookover(f);
    fs.ui = &fs.hookface;
}

// ---- the run ----

bool loadsettings(config& cfg);

// The code of a break: a person's break key in the window face is a run the person ended (0);
// a kill, a lost terminal, or any break without a person at the window, is a temporary failure.
int breakcode() { return !fs.ui->text && brksignal() == SIGINT ? exitdone : failcode(runfail::temporary); }

// A break before the network runs: the terminal given back, the break's code.
[[noreturn]] void framebreak() {
    logend(breakcode(), "Terminating program", "");
    wn_leave(breakcode(), nullptr);
}

const char* loadwarning(cfgload outcome) {
    switch (outcome) {
    case cfgload::good: return nullptr;
    case cfgload::missing: return "Unable to Open POP.CFG";
    case cfgload::shortfile: return "POP.CFG is corrupt.";
    case cfgload::toolong: return "POP.CFG path is too long";
    }
    return "POP.CFG is corrupt.";
}

}  // namespace

bool framestart(netprog prog, config& cfg, runmode mode) {
    fs.texts = prog == netprog::get ? &gettexts : &puttexts;
    runbegin(prog);
    logbegin(prog, mode.syslog);
    const bool plain = mode.batch || mode.verbose || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO);
    facefor(plain ? textface : winface);
    if (plain) {
        plainbegin(fs.texts->name, mode.verbose);
        brkinit();
        brkhandler(framebreak);
        return loadsettings(cfg);
    }
    if (!wn_init()) frameabort(titleplace.failmsg);
    brkhandler(framebreak);
    brkcheck();  // a break that came while the terminal was being taken over
    wn_retrace(0);

    fs.titlewin = openwin(titleplace);
    wn_printf(fs.titlewin, "%s", fs.texts->module);
    wn_printf(fs.titlewin, "%s", notice1);
    wn_printf(fs.titlewin, "%s", notice2);

    fs.statuswin = openwin(statusplace);
    wn_title(fs.statuswin, "Status");
    return loadsettings(cfg);
}

namespace {

// "Getting Configuration...", POP.CFG loaded, and the warnings about it.
bool loadsettings(config& cfg) {
    status("\n  Getting Configuration...");

    char path[cfgpathsize];
    int why = 0;
    cfgload r = loadconfig(cfg, path, false, &why);  // the login's preparation unscrambles the password
    if (const char* warning = loadwarning(r)) {
        if (r == cfgload::missing) filefailed(runfail::config, warning, path, why, "not a regular file");
        else if (r == cfgload::shortfile)
            filefailed(runfail::config, warning, path, why, "shorter than 327 bytes");
        else warnbox(runfail::config, warning);
        return false;
    }
    if (cfgexposed(cfg, path, false)) fs.ui->warn("POP.CFG can be read by other users", fs.texts->contlast);
    return true;
}

}  // namespace

void framesetui(const frameui& h) {
    fs.hooks = h;
    facefor(*fs.base);
}

void status(const char* fmt, ...) {
    char line[kitwrite];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fs.ui->status(line);
}

void anykey() { fs.ui->anykey(); }

void twotone() { fs.ui->twotone(); }

void protoerr(runfail f, const char* sent, const char* got, const char* expected) {
    runfailed(f);
    if (f != runfail::none)
        logfailure(std::string("I sent \"") + sent + "\", I should have received a reply like \"" + expected +
                   "\", instead I received \"" + std::string(got, strnlen(got, shownmax)) + "\"");
    fs.ui->protoerr(sent, got, expected);
}

void tcperr(runfail f, const char* text) {
    runfailed(f);
    if (f != runfail::none)
        logfailure(std::string("I got the TCP/IP error \"") + text + "\" from " + fs.hostshown);
    fs.ui->tcperr(text);
}

void warnbox(runfail f, const char* text) {
    runfailed(f);
    if (f != runfail::none) logfailure(text);
    fs.ui->warn(text, fs.texts->warnlast);
}

void filefailed(runfail f, const char* text, const char* path, int err, const char* reason) {
    runfailed(f);
    if (f != runfail::none) {
        const char* why = err ? std::strerror(err) : reason;
        logfailure(std::string(text) + (path ? std::string(": ") + path : "") +
                   (why ? std::string(": ") + why : ""));
    }
    fs.ui->filefailed(text, path, err, reason);
}

void endwarned(runfail f, const char* text) {
    warnbox(f, text);
    runend();
}

bool frameplain() { return fs.ui->text; }

void settingbreak() { endwarned(runfail::config, "A setting in POP.CFG holds a line break"); }

void note(const char* text) { fs.ui->note(text); }

void pause(int ms) { fs.ui->pause(ms); }

void runend() {
    if (fs.live) netstop(*fs.live);
    int code = failcode(runfailure());
    logend(code, runfailure() == runfail::none ? "done" : failwords(runfailure()), fs.hostshown);
    fs.ui->closing(code);
    wn_leave(code, nullptr);
}

void frameabort(const char* message) {
    if (fs.live) netstop(*fs.live);
    logend(exitnowin, message, fs.hostshown);
    wn_leave(exitnowin, message);
}

namespace {

// The stack's own fatal stops: its words after the terminal is given back, then the exit.
[[noreturn]] void halt(int code, const char* first, const char* second) {
    if (fs.live) netstop(*fs.live);
    logend(code, first, fs.hostshown);
    wn_exit();
    note(first);
    if (second) note(second);
    wn_leave(code, nullptr);
}

// The break key once the stack runs, outside a name lookup: the connection reset, the terminal
// given back, "Terminating program", the break's code, no end report.
[[noreturn]] void onbreak() { halt(breakcode(), "Terminating program", nullptr); }

// Every exit that does not pass the run end resets the connection as well.
void atexitstop() {
    if (fs.live) netstop(*fs.live);
}

// MAILOPT.CFG into the session; a file that cannot be used (one that others may change, a line
// it cannot take whole) is named in a warning, and the run ends before any connection.
void loadopts(netsess& s) {
    optproblem problem;
    optread r = optload(s.opt, problem);
    if (r == optread::read) logsettings(s.opt);
    if (r == optread::read || r == optread::missing) return;
    char text[optshowmax];
    optwarning(r, problem, text);
    endwarned(runfail::mailopt, text);
}

void onevent(netevent ev, const char* detail) {
    char text[errtextmax + 8];
    switch (ev) {
    case netevent::opening: status("\n  Opening Connection..."); return;
    case netevent::closing: status("\n  Closing Connection..."); return;
    case netevent::tlsstart: status("\n  Starting TLS..."); return;
    case netevent::interrupted:
        fs.lookupbroken = true;
        note("Interrupting");
        return;
    case netevent::overrun: note("ERROR: tcp sock_Printf overrun"); return;
    case netevent::unreachable:
        std::snprintf(text, sizeof text, "ICMP: %s", detail);
        note(text);
        return;
    case netevent::badsetting: fs.ui->passedover(detail); return;
    }
}

}  // namespace

void startnet(netsess& s) {
    netsetui(s, {onevent});
    switch (netstart(s)) {
    case netstartres::ok: break;
    case netstartres::nostack: halt(exitnostack, "Unable to start the name resolver", "Program halted");
    case netstartres::notrace:
        logend(exitnotrace, "ERROR:unable to open debug file!", "");
        fs.ui->notrace(s.cfg.dbgfile);
        std::exit(exitnotrace);  // each face has ended the program there
    }
    if (!fs.live) std::atexit(atexitstop);
    fs.live = &s;
    brkinit();
    brkhandler(onbreak);
    loadopts(s);
}

bool frameaside(bool aside) { return fs.ui->aside(aside); }

// The command had the terminal, so the break came from the person at it: in the window face a run
// the person ended (0), in the plain-text face a temporary failure, as for a break of our own.
void passbreak() {
    if (fs.ui->text) runfailed(runfail::temporary);
    halt(fs.ui->text ? failcode(runfail::temporary) : exitdone, "Terminating program", nullptr);
}

bool openhost(netsess& s, const char* host, std::uint16_t port) {
    std::snprintf(fs.hostshown, sizeof fs.hostshown, "%s", host);
    switch (netopen(s, host, port)) {
    case netopenres::started: return true;
    case netopenres::cannot:
        runfailed(runfail::noconnect);
        logfailure(std::string("Unable to Connect to Remote Host ") + host + " port " +
                   std::to_string(netport(s)) +
                   (netsyserr(s) ? std::string(": ") + std::strerror(netsyserr(s)) : ""));
        fs.ui->noconnect(s);
        return false;
    case netopenres::unresolved: break;
    }
    // A lookup that the break key cancelled: a run a person ended in the window face.
    runfailed(!fs.lookupbroken ? runfail::nohost : fs.ui->text ? runfail::temporary : runfail::none);
    char text[errtextmax + sendlinemax];
    std::snprintf(text, sizeof text, "Failed to Resolve Host %s", host);
    if (!fs.lookupbroken) logfailure(text);
    fs.ui->unresolved(text, fs.lookupbroken ? "" : lookwhy());
    return false;
}

void endreport(const netsess& s) {
    if (quitsent(s)) {
        runfail f = runfailure();
        if (!fs.ui->text || f == runfail::none || f == runfail::returned) status("\n  DONE!!!");
        pause(endpausems);
    } else if (netstatus(s) == -1) {
        tcperr(runfail::temporary, neterror(s));
    } else if (netstatus(s) == 1) {
        warnbox(runfail::temporary, "The Remote Host Closed Prematurely");
    }
}

void nostarttls() { tcperr(runfail::tls, "Server does not offer STARTTLS"); }

bool askpassword(char* pass) { return fs.ui->password(pass); }

void nomail() { fs.ui->nomail(); }
