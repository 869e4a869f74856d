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

const progtexts* texts = &gettexts;
bool plain = false;  // the plain-text face
frameui hooks{};
char hostshown[sendlinemax] = "";  // the host openhost was given, for the plain TCP/IP error
bool lookupbroken = false;         // the break key cancelled the name lookup
netsess* live = nullptr;           // the run's session once it is started: reset at every exit
wnwin* titlewin = nullptr;
wnwin* statuswin = nullptr;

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

void centreline(wnwin* w, const char* text);
bool loadsettings(config& cfg);

// A warning window with its last line; see warnbox.
void warnwith(const char* text, const char* last) {
    if (hooks.warnbox) return hooks.warnbox(text);
    if (plain) return plainwarn(text);
    wnwin* w = openwin(texts->warnwin);
    centreline(w, text);
    wn_printf(w, "%s", last);
    alertend(w);
}

// The code of a break: a person's break key in the window face is a run the person ended (0);
// a kill, a lost terminal, or any break without a person at the window, is a temporary failure.
int breakcode() { return !plain && brksignal() == SIGINT ? exitdone : failcode(runfail::temporary); }

// A break before the network runs: the terminal given back, the break's code.
[[noreturn]] void framebreak() { wn_leave(breakcode(), nullptr); }

// " %s\n" with text centred in the program's field (a text as wide or wider stands unchanged).
void centreline(wnwin* w, const char* text) {
    char copy[kitwrite];
    char field[centremax + 1];
    std::snprintf(copy, sizeof copy, "%s", text);
    wn_printf(w, " %s\n", wn_scenter(copy, field, texts->centre));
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
    texts = prog == netprog::get ? &gettexts : &puttexts;
    runbegin(prog);
    plain = mode.batch || mode.verbose || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO);
    if (plain) {
        plainbegin(texts->name, mode.verbose);
        brkinit();
        brkhandler(framebreak);
        return loadsettings(cfg);
    }
    if (!wn_init()) frameabort(titleplace.failmsg);
    brkhandler(framebreak);
    brkcheck();  // a break that came while the terminal was being taken over
    wn_retrace(0);

    titlewin = openwin(titleplace);
    wn_printf(titlewin, "%s", texts->module);
    wn_printf(titlewin, "%s", notice1);
    wn_printf(titlewin, "%s", notice2);

    statuswin = openwin(statusplace);
    wn_title(statuswin, "Status");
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
    if (cfgexposed(cfg, path, false)) warnwith("POP.CFG can be read by other users", texts->contlast);
    return true;
}

}  // namespace

void framesetui(const frameui& ui) { hooks = ui; }

void status(const char* fmt, ...) {
    char line[kitwrite];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (hooks.status) return hooks.status(line);
    if (plain) return plainstatus(line);
    if (statuswin) wn_printf(statuswin, "%s", line);
}

void anykey() {
    if (hooks.anykey) return hooks.anykey();
    if (plain) return;
    v_getch();
}

void twotone() {
    if (plain) return;
    wn_tone(100, 500);
    wn_tone(60, 500);
}

void protoerr(const char* sent, const char* got, const char* expected) {
    if (hooks.protoerr) return hooks.protoerr(sent, got, expected);
    if (plain) return plainrefusal(texts->plainproto, sent, expected, {got, strnlen(got, shownmax)});
    wnwin* w = openwin(protoplace);
    wn_printf(w, "%s", texts->protoline1);
    wn_printf(w, " I sent:\n");
    wn_printf(w, "   %.*s\n\n", shownmax, sent);
    wn_printf(w, " I should have recieved a reply like:\n");
    wn_printf(w, "   %.*s\n\n", shownmax, expected);
    wn_printf(w, " Instead I recieved the following:\n");
    wn_printf(w, "   %.*s\n\n", shownmax, got);
    wn_printf(w, " Please check your user configuration for errors.  If none\n");
    wn_printf(w, "%s", texts->protoline9);
    unsigned port = live && netport(*live) ? netport(*live) : static_cast<unsigned>(texts->port);
    wn_printf(w, " server is available on port %u of the remote host.\n", port);
    wn_printf(w, "\n Press any key to quit.");
    alertend(w);
}

void tcperr(const char* text) {
    if (hooks.tcperr) return hooks.tcperr(text);
    if (plain) {
        unsigned port = live && netport(*live) ? netport(*live) : static_cast<unsigned>(texts->port);
        int err = live ? netsyserr(*live) : 0;
        return plaintcperr(text, hostshown, port, err ? std::strerror(err) : "");
    }
    wnwin* w = openwin(texts->tcpwin);
    wn_printf(w, "%s", texts->tcpfirst);
    centreline(w, text);
    wn_printf(w, "%s", texts->tcplast);
    alertend(w);
}

void warnbox(const char* text) { warnwith(text, texts->warnlast); }

void filefailed(const char* text, const char* path, int err, const char* reason) {
    if (hooks.warnbox || !plain) return warnbox(text);
    const char* why = err ? std::strerror(err) : reason;
    if (!why) return plainwarn(text);
    plainlocal(text, path ? path : "", why);
}

void protoerr(runfail f, const char* sent, const char* got, const char* expected) {
    runfailed(f);
    protoerr(sent, got, expected);
}

void tcperr(runfail f, const char* text) {
    runfailed(f);
    tcperr(text);
}

void warnbox(runfail f, const char* text) {
    runfailed(f);
    warnbox(text);
}

void filefailed(runfail f, const char* text, const char* path, int err, const char* reason) {
    runfailed(f);
    filefailed(text, path, err, reason);
}

void endwarned(runfail f, const char* text) {
    warnbox(f, text);
    runend();
}

bool frameplain() { return plain; }

void settingbreak() { endwarned(runfail::config, "A setting in POP.CFG holds a line break"); }

void note(const char* text) {
    if (hooks.note) return hooks.note(text);
    if (plain) return plainsay({"", text});
    wn_note(text);
}

void pause(int ms) {
    if (hooks.pause) return hooks.pause(ms);
    if (plain) return;
    brkpause(ms);
}

void runend() {
    if (live) netstop(*live);
    int code = failcode(runfailure());
    if (hooks.runend) {
        hooks.runend();
        std::exit(code);
    }
    if (plain) runsummary();
    if (statuswin) wn_close(statuswin);
    if (titlewin) wn_close(titlewin);
    statuswin = titlewin = nullptr;
    wn_leave(code, nullptr);
}

void frameabort(const char* message) {
    if (live) netstop(*live);
    wn_leave(exitnowin, message);
}

namespace {

// The stack's own fatal stops: its words after the terminal is given back, then the exit.
[[noreturn]] void halt(int code, const char* first, const char* second) {
    if (live) netstop(*live);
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
    if (live) netstop(*live);
}

// MAILOPT.CFG into the session; a file that cannot be used (one that others may change, a line
// it cannot take whole) is named in a warning, and the run ends before any connection.
void loadopts(netsess& s) {
    optproblem problem;
    optread r = optload(s.opt, problem);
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
        lookupbroken = true;
        note("Interrupting");
        return;
    case netevent::overrun: note("ERROR: tcp sock_Printf overrun"); return;
    case netevent::unreachable:
        std::snprintf(text, sizeof text, "ICMP: %s", detail);
        note(text);
        return;
    case netevent::badsetting:
        // The window face passes over a bad line without a word.
        if (plain && plainverbose()) plainsay({"a bad line in ", detail, " was passed over"});
        return;
    }
}

}  // namespace

void startnet(netsess& s) {
    netsetui(s, {onevent});
    switch (netstart(s)) {
    case netstartres::ok: break;
    case netstartres::nostack: halt(exitnostack, "Unable to start the name resolver", "Program halted");
    case netstartres::notrace:
        if (plain) {
            // The file and the system's words: what to put right is not in the window's text.
            const std::string why = std::string(": ") + std::strerror(errno) + ".";
            plainsay({"ERROR:unable to open debug file! ", s.cfg.dbgfile, why});
            std::exit(exitnotrace);
        }
        halt(exitnotrace, "ERROR:unable to open debug file!", nullptr);
    }
    if (!live) std::atexit(atexitstop);
    live = &s;
    brkinit();
    brkhandler(onbreak);
    loadopts(s);
}

// The screen aside for a password command: the kit ends curses (the terminal as it found it) and
// starts again after, the frame's break handler put back in place of the kit's.
bool frameaside(bool aside) {
    static bool away = false;
    if (aside) {
        if (hooks.status) return false;
        if (plain) return isatty(STDIN_FILENO) != 0;  // no screen to give back: the terminal is ours
        if (!statuswin) return false;
        wn_exit();
        away = true;
        return true;
    }
    if (!away) return false;
    away = false;
    if (!wn_init()) frameabort(titleplace.failmsg);
    brkhandler(live ? onbreak : framebreak);
    return true;
}

// The command had the terminal, so the break came from the person at it: in the window face a run
// the person ended (0), in the plain-text face a temporary failure, as for a break of our own.
void passbreak() {
    if (plain) runfailed(runfail::temporary);
    halt(plain ? failcode(runfail::temporary) : exitdone, "Terminating program", nullptr);
}

bool openhost(netsess& s, const char* host, std::uint16_t port) {
    std::snprintf(hostshown, sizeof hostshown, "%s", host);
    switch (netopen(s, host, port)) {
    case netopenres::started: return true;
    case netopenres::cannot:
        if (plain && !hooks.warnbox && netsyserr(s)) {
            runfailed(runfail::noconnect);
            const std::string at =
                " port " + std::to_string(netport(s)) + ": " + std::strerror(netsyserr(s)) + ".";
            plainsay({"Unable to Connect to Remote Host ", hostshown, at});
        } else {
            warnbox(runfail::noconnect, "Unable to Connect to Remote Host");
        }
        return false;
    case netopenres::unresolved: break;
    }
    // A lookup that the break key cancelled: a run a person ended in the window face.
    const runfail f = !lookupbroken ? runfail::nohost : plain ? runfail::temporary : runfail::none;
    char text[errtextmax + sendlinemax];
    std::snprintf(text, sizeof text, "Failed to Resolve Host %s", host);
    if (plain && !hooks.warnbox && !lookupbroken && lookwhy()[0]) {
        runfailed(f);
        plainlocal(text, "", lookwhy());  // the resolver's words behind the window's text
        return false;
    }
    warnbox(f, text);
    return false;
}

void endreport(const netsess& s) {
    if (quitsent(s)) {
        runfail f = runfailure();
        if (!plain || f == runfail::none || f == runfail::returned) status("\n  DONE!!!");
        pause(endpausems);
    } else if (netstatus(s) == -1) {
        tcperr(runfail::temporary, neterror(s));
    } else if (netstatus(s) == 1) {
        warnbox(runfail::temporary, "The Remote Host Closed Prematurely");
    }
}

void nostarttls() { tcperr(runfail::tls, "Server does not offer STARTTLS"); }

bool askpassword(char* pass) {
    if (plain) {
        switch (plainpassword(pass, passlen)) {
        case plainpass::entered: return true;
        case plainpass::empty: return false;
        case plainpass::noterminal: break;
        }
        runfailed(runfail::config);
        plainsay({"the password is asked at every run and there is no terminal to ask on; give it with ",
                  texts->passcmd, " in MAILOPT.CFG, or store it with mailsetup."});
        runend();
    }
    wnwin* w = openwin(passplace);
    wn_gpword(wnmodenow, nullptr, 0, w, passrow, passcol, passprompt, passattr, passfill, passlen, pass,
              passhelp, "");
    wn_close(w);
    return wns_escape != 1;
}

void nomail() {
    if (plain) return status("NO NEW MAIL!!!");
    status("\n  NO NEW MAIL!!!   Hit any key!!!");
    if (!hooks.anykey) wn_tone(nomailhz, nomailms);
    anykey();
}
