#include "netframe.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "breakkey.h"
#include "netsession.h"
#include "randdraw.h"
#include "winkit.h"

namespace {

constexpr int winstyle = 500;      // double-line border with a drop shadow
constexpr int kitwrite = 256;      // one formatted write of the kit holds fewer characters
constexpr int shownmax = 200;      // a received reply is cut to this in the protocol error window
constexpr int centremax = 68;      // the widest centring field of the alerts

// Where a window stands and how it looks.
struct winplace {
    int row, col, width, height, attr, battr;
    const char* failmsg;  // on standard output when it cannot be opened
};

// Everything in which mailget and mailput differ.
struct progtexts {
    const char* module;      // first line of the title window
    const char* protoline1;  // first line of the protocol error window
    const char* protoline9;
    int port;                // the program's standard port, named in line 10 unless another is used
    int centre;              // the field in which the alerts centre their text
    const char* tcpfirst;
    const char* tcplast;
    const char* warnlast;
    winplace tcpwin;
    winplace warnwin;
    bool unscramble;         // the password is unscrambled after loading
    bool seeds;              // the random generator is seeded at start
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
    {14, 16, 44, 4, 79, 71, "ERROR OPENING TCP TIMEOUT WINDOW\n"},
    {14, 16, 44, 3, 79, 71, "ERROR OPENING GENERAL WARNING WINDOW\n"},
    true,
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
    {15, 4, 70, 4, 79, 71, "ERROR OPENING TCP TIMEOUT WINDOW\n"},
    {15, 4, 70, 3, 79, 71, "ERROR OPENING GENERAL WARNING WINDOW\n"},
    false,
    false,
};

constexpr winplace titleplace = {2, 18, 40, 3, 23, 23, "ERROR OPENING MAIN WINDOW\n"};
constexpr winplace statusplace = {9, 18, 40, 1, 47, 46, "ERROR OPENING STATUS WINDOW\n"};
constexpr winplace protoplace = {5, 6, 63, 16, 79, 71, "ERROR OPENING POP ERROR WINDOW\n"};

// The two notice lines under the module line: the first ends its line, the second does not.
constexpr const char* notice1 = "    (c) Quelmar mail gateway\n";
constexpr const char* notice2 = "    POP3 and SMTP for local mail files";

const progtexts* texts = &gettexts;
frameui hooks{};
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
    if (texts->seeds) randseed(static_cast<std::uint32_t>(std::time(nullptr)) & 0xffffu);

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
    unsigned port = netport() ? netport() : static_cast<unsigned>(texts->port);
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

void runend() {
    if (hooks.runend) {
        hooks.runend();
        std::exit(0);
    }
    if (statuswin) wn_close(statuswin);
    if (titlewin) wn_close(titlewin);
    statuswin = titlewin = nullptr;
    wn_exit();
    std::exit(0);
}

void frameabort(const char* message) {
    wn_exit();
    std::fputs(message, stdout);
    std::fflush(stdout);
    std::exit(1);
}
