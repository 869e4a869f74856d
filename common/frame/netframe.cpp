#include "netframe.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "breakkey.h"
#include "names.h"
#include "netsession.h"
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
    bool unscramble;  // the password is unscrambled after loading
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
    true,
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
    false,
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
frameui hooks{};
netsess* live = nullptr;  // the run's session once it is started: reset at every exit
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

bool framestart(netprog prog, config& cfg) {
    texts = prog == netprog::get ? &gettexts : &puttexts;
    if (!wn_init()) frameabort(titleplace.failmsg);
    brkcheck();  // a break that came while the terminal was being taken over
    wn_retrace(0);

    titlewin = openwin(titleplace);
    wn_printf(titlewin, "%s", texts->module);
    wn_printf(titlewin, "%s", notice1);
    wn_printf(titlewin, "%s", notice2);

    statuswin = openwin(statusplace);
    wn_title(statuswin, "Status");
    status("\n  Getting Configuration...");

    char path[cfgpathsize];
    const char* warning = loadwarning(loadconfig(cfg, path, texts->unscramble));
    if (warning) {
        warnbox(warning);
        return false;
    }
    return true;
}

void framesetui(const frameui& ui) { hooks = ui; }

void status(const char* fmt, ...) {
    char line[kitwrite];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (hooks.status) return hooks.status(line);
    if (statuswin) wn_printf(statuswin, "%s", line);
}

void anykey() {
    if (hooks.anykey) return hooks.anykey();
    v_getch();
}

void twotone() {
    wn_tone(100, 500);
    wn_tone(60, 500);
}

void protoerr(const char* sent, const char* got, const char* expected) {
    if (hooks.protoerr) return hooks.protoerr(sent, got, expected);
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
    wnwin* w = openwin(texts->tcpwin);
    wn_printf(w, "%s", texts->tcpfirst);
    centreline(w, text);
    wn_printf(w, "%s", texts->tcplast);
    alertend(w);
}

void warnbox(const char* text) {
    if (hooks.warnbox) return hooks.warnbox(text);
    wnwin* w = openwin(texts->warnwin);
    centreline(w, text);
    wn_printf(w, "%s", texts->warnlast);
    alertend(w);
}

void settingbreak() {
    warnbox("A setting in POP.CFG holds a line break");
    runend();
}

void note(const char* text) {
    if (hooks.note) return hooks.note(text);
    wn_note(text);
}

void pause(int ms) {
    if (hooks.pause) return hooks.pause(ms);
    brkpause(ms);
}

void runend() {
    if (live) netstop(*live);
    if (hooks.runend) {
        hooks.runend();
        std::exit(0);
    }
    if (statuswin) wn_close(statuswin);
    if (titlewin) wn_close(titlewin);
    statuswin = titlewin = nullptr;
    wn_leave(exitdone, nullptr);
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
// given back, "Terminating program", exit code 0, no end report.
[[noreturn]] void onbreak() { halt(exitdone, "Terminating program", nullptr); }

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
    warnbox(text);
    runend();
}

void onevent(netevent ev, const char* detail) {
    char text[errtextmax + 8];
    switch (ev) {
    case netevent::opening: status("\n  Opening Connection..."); return;
    case netevent::closing: status("\n  Closing Connection..."); return;
    case netevent::tlsstart: status("\n  Starting TLS..."); return;
    case netevent::interrupted: note("Interrupting"); return;
    case netevent::overrun: note("ERROR: tcp sock_Printf overrun"); return;
    case netevent::unreachable:
        std::snprintf(text, sizeof text, "ICMP: %s", detail);
        note(text);
        return;
    }
}

}  // namespace

void startnet(netsess& s) {
    netsetui(s, {onevent});
    switch (netstart(s)) {
    case netstartres::ok: break;
    case netstartres::nostack: halt(exitnostack, "Unable to start the name resolver", "Program halted");
    case netstartres::notrace: halt(exitnotrace, "ERROR:unable to open debug file!", nullptr);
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
        if (hooks.status || !statuswin) return false;
        wn_exit();
        away = true;
        return true;
    }
    if (!away) return false;
    away = false;
    if (!wn_init()) frameabort(titleplace.failmsg);
    if (live) brkhandler(onbreak);
    return true;
}

void framebreak() { onbreak(); }

bool openhost(netsess& s, const char* host, std::uint16_t port) {
    switch (netopen(s, host, port)) {
    case netopenres::started: return true;
    case netopenres::cannot: warnbox("Unable to Connect to Remote Host"); return false;
    case netopenres::unresolved: break;
    }
    char text[errtextmax + sendlinemax];
    std::snprintf(text, sizeof text, "Failed to Resolve Host %s", host);
    warnbox(text);
    return false;
}

void endreport(const netsess& s) {
    if (quitsent(s)) {
        status("\n  DONE!!!");
        pause(endpausems);
    } else if (netstatus(s) == -1) {
        tcperr(neterror(s));
    } else if (netstatus(s) == 1) {
        warnbox("The Remote Host Closed Prematurely");
    }
}

void nostarttls() { tcperr("Server does not offer STARTTLS"); }

bool askpassword(char* pass) {
    wnwin* w = openwin(passplace);
    wn_gpword(wnmodenow, nullptr, 0, w, passrow, passcol, passprompt, passattr, passfill, passlen, pass,
              passhelp, "");
    wn_close(w);
    return wns_escape != 1;
}

void nomail() {
    status("\n  NO NEW MAIL!!!   Hit any key!!!");
    if (!hooks.anykey) wn_tone(nomailhz, nomailms);
    anykey();
}
