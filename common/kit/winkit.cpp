// SPDX-License-Identifier: MIT
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif

#include "winkit.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <new>
#include <linux/kd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <curses.h>
#include <panel.h>

#include "breakkey.h"
#include "names.h"
#include "pccolor.h"
#include "sysio.h"
#include "textkit.h"

int wns_escape = 0;

namespace {

constexpr int rowlimit = 22;        // row + height of a window may not pass this
constexpr int collimit = 76;        // column + width of a window may not pass this
constexpr int bottomrow = 24;       // the help, accept and note lines stand on this row
constexpr int screencols = 80;      // the width of the PC screen the layout is made for
constexpr int lineattr = attrline;  // help, accept and note lines
constexpr int shadowattr = 0;       // black on black
constexpr int writemax = 256;       // one formatted write holds fewer characters than this
constexpr int slotmax = 32;         // field slots of a form: more than any form here needs
constexpr int placemax = 80;        // places of a field: a field is never wider than the screen
constexpr int textmax = 80;         // a prompt or help text: one screen line
constexpr int defescdelay = 25;     // ms to tell a lone ESC from the start of a key sequence
constexpr int lostreads = 3;        // readable input that gives no key this often: terminal gone
constexpr int pitclock = 1193180;   // the PC timer's clock, the base of a console tone's divisor
constexpr int keyesc = 27;
constexpr char acceptline[] = "[Press ENTER to Accept, any other key to Edit]";

struct cursorpos {
    int y = -1;
    int x = -1;
    bool shown = false;
};

}  // namespace

struct wnwin {
    WINDOW* frame = nullptr;   // the border and the inside
    WINDOW* inside = nullptr;  // a view of the frame's inside
    WINDOW* shadow = nullptr;
    PANEL* fpanel = nullptr;
    PANEL* spanel = nullptr;
    int row = 0, col = 0, width = 0, height = 0;
    int attr = 0, battr = 0;
    int cy = 0, cx = 0;     // the window's own output cursor
    cursorpos under;        // the cursor as it was when the window opened
    wnwin* next = nullptr;  // the list of open windows
};

namespace {

enum class fkind { none, text, yesno, pword };

struct wnfield {
    fkind kind = fkind::none;
    wnwin* w = nullptr;
    int row = 0, col = 0;
    char prompt[textmax + 1] = {};
    int fattr = 0;
    char fill = ' ';
    int len = 0;
    char* buf = nullptr;   // text and password: len characters and a terminator
    int* value = nullptr;  // yes/no: 1 or 0
    char help[textmax + 1] = {};
};

}  // namespace

struct wnform {
    int slots = 0;
    wnfield f[slotmax];
    wnform* next = nullptr;
};

namespace {

struct kitstate {
    SCREEN* scr = nullptr;
    bool active = false;
    bool utf8 = false;
    bool colour = false;
    int colors = 0;
    WINDOW* keywin = nullptr;  // never drawn: reading keys through it repaints nothing
    PANEL* notepanel = nullptr;
    short pairof[256] = {};  // colour pair of each attribute byte, 0 until first used
    short nextpair = 1;
    cursorpos cursor;
    int cursvis = -1;  // the cursor visibility last set, -1 before the first
    bool toneon = false;
    wnwin* wins = nullptr;
    wnform* forms = nullptr;
};

kitstate kit;

// --- Cells and colours ---

short pairfor(int attr, attr_t& extra) {
    extra = A_NORMAL;
    if (!kit.colour) {
        // Without colours a background shows as reverse video and a bright foreground as bold.
        if (pckey(attr, 8) >> 4) extra |= A_REVERSE;
        if (pcbright(pcfore(attr))) extra |= A_BOLD;
        return 0;
    }
    pcpair p = pccolors(attr, kit.colors);
    if (p.bright) extra |= A_BOLD;
    int key = pckey(attr, kit.colors);
    if (kit.pairof[key] == 0 && kit.nextpair < COLOR_PAIRS) {
        if (init_pair(kit.nextpair, p.fg, p.bg) == OK) kit.pairof[key] = kit.nextpair++;
    }
    return kit.pairof[key];
}

cchar_t mkcell(wchar_t ch, int attr, attr_t more = A_NORMAL) {
    attr_t extra;
    short pair = pairfor(attr, extra);
    wchar_t s[2] = {ch, L'\0'};
    cchar_t c;
    setcchar(&c, s, extra | more, pair, nullptr);
    return c;
}

// Only printable ASCII reaches the screen; any other byte would be a control sequence or half a
// character of some other set.
wchar_t shown(char ch) { return static_cast<wchar_t>(asciishown(ch)); }

void putcells(WINDOW* w, int y, int x, const char* s, int n, int attr) {
    cchar_t cells[placemax + 1];
    int maxx = getmaxx(w);
    if (x < 0 || y < 0 || x >= maxx) return;
    if (n > maxx - x) n = maxx - x;
    if (n > placemax) n = placemax;
    for (int i = 0; i < n; ++i) cells[i] = mkcell(shown(s[i]), attr);
    if (n > 0) mvwadd_wchnstr(w, y, x, cells, n);
}

void putcell(WINDOW* w, int y, int x, char ch, int attr) { putcells(w, y, x, &ch, 1, attr); }

void fillwin(WINDOW* w, int attr) {
    cchar_t blank = mkcell(L' ', attr);
    wbkgrndset(w, &blank);
    werase(w);
}

// A double-line box glyph, in the given attribute, keeping what the kit needs to draw it.
cchar_t boxcell(const cchar_t* glyph, int attr) {
    wchar_t wch[CCHARW_MAX + 1] = {};
    attr_t a = A_NORMAL;
    short p = 0;
    getcchar(glyph, wch, &a, &p, nullptr);
    return mkcell(wch[0], attr, a & A_ALTCHARSET);
}

void drawborder(WINDOW* w, int attr) {
    if (kit.utf8) {
        cchar_t ls = boxcell(WACS_D_VLINE, attr), hs = boxcell(WACS_D_HLINE, attr);
        cchar_t tl = boxcell(WACS_D_ULCORNER, attr), tr = boxcell(WACS_D_URCORNER, attr);
        cchar_t bl = boxcell(WACS_D_LLCORNER, attr), br = boxcell(WACS_D_LRCORNER, attr);
        wborder_set(w, &ls, &ls, &hs, &hs, &tl, &tr, &bl, &br);
        return;
    }
    attr_t extra;
    short pair = pairfor(attr, extra);
    chtype a = extra | (pair < 256 ? COLOR_PAIR(pair) : 0);
    wborder(w, ACS_VLINE | a, ACS_VLINE | a, ACS_HLINE | a, ACS_HLINE | a, ACS_ULCORNER | a, ACS_URCORNER | a,
            ACS_LLCORNER | a, ACS_LRCORNER | a);
}

// Cursor and function keys in both of the forms terminals send them, whichever mode the
// terminal description says the keypad is in.
struct keyseq {
    const char* seq;
    int key;
};

constexpr keyseq extrakeys[] = {
    {"\x1b[A", KEY_UP},    {"\x1bOA", KEY_UP},     {"\x1b[B", KEY_DOWN}, {"\x1bOB", KEY_DOWN},
    {"\x1b[C", KEY_RIGHT}, {"\x1bOC", KEY_RIGHT},  {"\x1b[D", KEY_LEFT}, {"\x1bOD", KEY_LEFT},
    {"\x1b[H", KEY_HOME},  {"\x1bOH", KEY_HOME},   {"\x1b[F", KEY_END},  {"\x1bOF", KEY_END},
    {"\x1bOP", KEY_F(1)},  {"\x1b[11~", KEY_F(1)}, {"\x1b[Z", KEY_BTAB},
};

// --- The screen ---

int linerow() { return LINES - 1 < bottomrow ? LINES - 1 : bottomrow; }

// Brings the terminal up to date with the panels and puts the cursor where the kit wants it.
void show() {
    if (!kit.active) return;
    update_panels();
    // curs_set writes to the terminal at once: only a change of visibility is sent.
    int vis = kit.cursor.shown && kit.cursor.y >= 0 ? 1 : 0;
    if (vis != kit.cursvis) {
        curs_set(vis);
        kit.cursvis = vis;
    }
    if (vis) setsyx(kit.cursor.y, kit.cursor.x);
    doupdate();
}

void setcursor(cursorpos c) {
    kit.cursor = c;
    show();
}

void keepontop() {
    if (kit.notepanel) top_panel(kit.notepanel);
}

// A borderless line on the bottom row; removed with droplinewin.
PANEL* linewin(const char* text, int attr, int width) {
    int cols = COLS < screencols ? COLS : screencols;
    if (width > cols) width = cols;
    if (width < 1) width = 1;
    WINDOW* w = newwin(1, width, linerow(), 0);
    if (!w) return nullptr;
    fillwin(w, attr);
    putcells(w, 0, 0, text, static_cast<int>(strnlen(text, static_cast<std::size_t>(width))), attr);
    PANEL* p = new_panel(w);
    if (!p) delwin(w);
    return p;
}

void droplinewin(PANEL* p) {
    if (!p) return;
    WINDOW* w = panel_window(p);
    del_panel(p);
    delwin(w);
}

void toneoff() {
    if (!kit.toneon) return;
    ioctl(STDOUT_FILENO, KIOCSOUND, 0);
    kit.toneon = false;
}

void atexitrestore() { wn_exit(); }

// The break key while the kit runs: the terminal given back, exit code 0.
[[noreturn]] void kitbreak() { wn_leave(0, nullptr); }

// A terminal that is gone ends the program the way the break key does.
[[noreturn]] void lostterminal() {
    brkinit();
    raise(SIGHUP);
    for (;;) brkpause(1000);  // the break is pending: the first pause acts on it
}

// Waits until stdin may have input, acting on the break key meanwhile; false when stdin is gone.
bool waitinput() {
    for (;;) {
        brkcheck();
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {brkfd(), POLLIN, 0}};
        int n = syspoll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (p[1].revents) continue;
        if (p[0].revents & POLLIN) return true;
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    }
}

// One key before wn_init or after wn_exit: a byte of standard input.
int rawkey() {
    for (;;) {
        if (!waitinput()) lostterminal();
        unsigned char b;
        ssize_t n = sysread(STDIN_FILENO, &b, 1);
        if (n == 1) return b;
        if (n < 0 && errno == EAGAIN) continue;
        lostterminal();
    }
}

// --- Field editing ---

enum class keyact { none, next, prev, abandon, help, left, right, back, del, home, end };

struct keybind {
    int key;
    keyact act;
};

constexpr keybind keytab[] = {
    {'\n', keyact::next},     {'\r', keyact::next},       {KEY_ENTER, keyact::next},
    {'\t', keyact::next},     {KEY_DOWN, keyact::next},   {KEY_UP, keyact::prev},
    {KEY_BTAB, keyact::prev}, {keyesc, keyact::abandon},  {KEY_F(1), keyact::help},
    {KEY_LEFT, keyact::left}, {KEY_RIGHT, keyact::right}, {KEY_BACKSPACE, keyact::back},
    {127, keyact::back},      {8, keyact::back},          {KEY_DC, keyact::del},
    {KEY_HOME, keyact::home}, {KEY_END, keyact::end},
};

keyact actof(int key) {
    for (const keybind& k : keytab)
        if (k.key == key) return k.act;
    return keyact::none;
}

bool isenter(int key) { return key == '\n' || key == '\r' || key == KEY_ENTER; }

// The places of a field while it is edited; 0 is an empty place.
struct editstate {
    char place[placemax] = {};
    bool typed[placemax] = {};  // typed in this visit, not loaded
    int pos = 0;
};

int areacol(const wnfield& f) { return f.col + static_cast<int>(std::strlen(f.prompt)); }

void drawarea(const wnfield& f, const editstate& e) {
    char cells[placemax];
    for (int i = 0; i < f.len; ++i) {
        char c = e.place[i];
        cells[i] = (c == 0 || f.kind == fkind::pword) ? f.fill : c;
    }
    putcells(f.w->inside, f.row, areacol(f), cells, f.len, f.fattr);
}

void loadplaces(const wnfield& f, editstate& e) {
    e = editstate{};
    if (f.kind == fkind::pword || !f.buf) return;
    if (f.kind == fkind::yesno) {
        unsigned char c = static_cast<unsigned char>(f.buf[0]);
        if (c >= 0x20 && c < 0x7f && c != ' ') e.place[0] = asciiupper(static_cast<char>(c));
        return;
    }
    int n = static_cast<int>(strnlen(f.buf, static_cast<std::size_t>(f.len)));
    // Trailing spaces are what a stored field's empty places became: show them empty again.
    while (n > 0 && f.buf[n - 1] == ' ') --n;
    // Loaded bytes stay as they are (the screen shows any that are not printable as "?").
    std::memcpy(e.place, f.buf, static_cast<std::size_t>(n));
}

bool yesnoknown(char c) { return c == 'Y' || c == 'T' || c == 'N' || c == 'F'; }

void storeplaces(const wnfield& f, const editstate& e) {
    if (f.kind == fkind::yesno) {
        char c = e.place[0];
        if (f.value) *f.value = (c == 'Y' || c == 'T') ? 1 : 0;
        if (f.buf) {
            f.buf[0] = c;
            f.buf[1] = '\0';
        }
        return;
    }
    // A typed fill character counts as an empty place; one that was loaded is kept.
    for (int i = 0; i < f.len; ++i) {
        char c = e.place[i];
        f.buf[i] = (c == 0 || (e.typed[i] && c == f.fill)) ? ' ' : c;
    }
    f.buf[f.len] = '\0';
}

void drawfield(const wnfield& f) {
    putcells(f.w->inside, f.row, f.col, f.prompt, static_cast<int>(std::strlen(f.prompt)), f.w->attr);
    editstate e;
    loadplaces(f, e);
    drawarea(f, e);
}

// Shows text on the bottom row until the next key, which is consumed.
void showline(const char* text) {
    PANEL* p = linewin(text, lineattr, static_cast<int>(strnlen(text, textmax)));
    show();
    v_getch();
    droplinewin(p);
    show();
}

void typein(const wnfield& f, editstate& e, int key) {
    char c = static_cast<char>(key);
    if (f.kind == fkind::yesno) {
        e.place[0] = asciiupper(c);
        return;
    }
    if (e.pos >= f.len) return;  // past the last place: refused
    e.typed[e.pos] = true;
    e.place[e.pos++] = c;
}

void moveby(const wnfield& f, editstate& e, keyact a) {
    int last = f.len - 1;
    switch (a) {
    case keyact::left:
        if (e.pos > 0) --e.pos;
        break;
    case keyact::right:
        if (e.pos < last) ++e.pos;
        break;
    case keyact::back:
        if (e.pos > 0) e.place[--e.pos] = 0;
        break;
    case keyact::del:
        if (e.pos <= last) e.place[e.pos] = 0;
        break;
    case keyact::home: e.pos = 0; break;
    case keyact::end: {
        int n = f.len;
        while (n > 0 && e.place[n - 1] == 0) --n;
        e.pos = n < last ? n : last;
        break;
    }
    default: break;
    }
}

// Edits one field until it is left; returns next, prev or abandon. The record field is filled
// only when the field is left forward or backward.
keyact editfield(const wnfield& f) {
    editstate e;
    loadplaces(f, e);
    cursorpos before = kit.cursor;
    int basey = getbegy(f.w->inside) + f.row;
    int basex = getbegx(f.w->inside) + areacol(f);
    for (;;) {
        drawarea(f, e);
        int x = basex + (f.kind == fkind::yesno ? 0 : e.pos);
        setcursor({basey, x, true});
        int key = v_getch();
        keyact a = actof(key);
        if (a == keyact::none) {
            if (key >= 0x20 && key < 0x7f) typein(f, e, key);
            continue;
        }
        if (a == keyact::abandon) {
            setcursor(before);
            return a;
        }
        if (a == keyact::next || a == keyact::prev) {
            if (f.kind == fkind::yesno && !yesnoknown(e.place[0])) continue;
            storeplaces(f, e);
            drawarea(f, e);
            setcursor(before);
            return a;
        }
        if (a == keyact::help) {
            showline(f.help);
            continue;
        }
        if (f.kind != fkind::yesno) {
            moveby(f, e, a);
        } else if (a == keyact::back || a == keyact::del) {
            e.place[0] = 0;
        }
    }
}

int defield(fkind kind, int mode, wnform* f, int fieldno, wnwin* w, int row, int col, const char* prompt,
            int fattr, char fill, int len, char* buf, int* value, const char* help) {
    if (!w || !prompt || len < 1 || len > placemax || row < 0 || col < 0) return wnnofit;
    if (!buf) return wnnofit;
    int plen = static_cast<int>(std::strlen(prompt));
    if (plen > textmax || row >= w->height || col + plen + len > w->width) return wnnofit;
    wnfield fld;
    fld.kind = kind;
    fld.w = w;
    fld.row = row;
    fld.col = col;
    std::snprintf(fld.prompt, sizeof fld.prompt, "%s", prompt);
    fld.fattr = fattr;
    fld.fill = fill;
    fld.len = len;
    fld.buf = buf;
    fld.value = value;
    std::snprintf(fld.help, sizeof fld.help, "%s", help ? help : "");
    if (mode == wnmodeform) {
        if (!f || fieldno < 0 || fieldno >= f->slots) return wnnofit;
        f->f[fieldno] = fld;
        return wndefined;
    }
    // Immediate entry: the field alone, at once.
    wns_escape = 0;
    drawfield(fld);
    keyact a = editfield(fld);
    if (a == keyact::abandon) {
        wns_escape = 1;
        return wnescaped;
    }
    return wnleft;
}

void freeform(wnform* f) {
    for (wnform** p = &kit.forms; *p; p = &(*p)->next) {
        if (*p == f) {
            *p = f->next;
            delete f;
            return;
        }
    }
}

void unlinkwin(wnwin* w) {
    for (wnwin** p = &kit.wins; *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            return;
        }
    }
}

void freewin(wnwin* w) {
    if (w->fpanel) del_panel(w->fpanel);
    if (w->spanel) del_panel(w->spanel);
    if (w->inside) delwin(w->inside);
    if (w->frame) delwin(w->frame);
    if (w->shadow) delwin(w->shadow);
    delete w;
}

}  // namespace

bool wn_init() {
    if (kit.active) return true;
    brkinit();
    brkhandler(kitbreak);
    std::setlocale(LC_ALL, "");
    if (!kit.scr) {
        kit.scr = newterm(nullptr, stdout, stdin);
        if (!kit.scr) return false;
        std::atexit(atexitrestore);
    } else {
        set_term(kit.scr);
        reset_prog_mode();
    }
    kit.active = true;
    kit.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    const char* esc = std::getenv("ESCDELAY");
    if (!esc || !*esc) set_escdelay(defescdelay);
    cbreak();
    noecho();
    nonl();
    typeahead(-1);  // an update is never cut short to look for keys: no poll of the input per update
    kit.cursvis = -1;
    if (has_colors() && start_color() == OK) {
        kit.colour = true;
        kit.colors = COLORS;
    }
    if (!kit.keywin) {
        kit.keywin = newwin(1, 1, 0, 0);
        if (!kit.keywin) {
            wn_exit();
            return false;
        }
        wnoutrefresh(kit.keywin);
    }
    keypad(kit.keywin, TRUE);
    for (const keyseq& k : extrakeys) define_key(k.seq, k.key);
    kit.cursor = {};
    show();
    return true;
}

void wn_retrace(int) {}

wnwin* wn_open(int, int row, int col, int width, int height, int attr, int battr) {
    if (!kit.active) return nullptr;
    if (row < 0 || col < 0 || width < 1 || height < 1) return nullptr;
    if (row + height > rowlimit || col + width > collimit) return nullptr;
    // The box is height + 2 by width + 2; its shadow reaches one row lower and two columns on.
    if (row + height + 3 > LINES || col + width + 4 > COLS) return nullptr;
    wnwin* w = new (std::nothrow) wnwin;
    if (!w) return nullptr;
    w->row = row;
    w->col = col;
    w->width = width;
    w->height = height;
    w->attr = attr;
    w->battr = battr;
    w->under = kit.cursor;
    w->shadow = newwin(height + 2, width + 2, row + 1, col + 2);
    w->frame = newwin(height + 2, width + 2, row, col);
    if (w->frame) w->inside = derwin(w->frame, height, width, 1, 1);
    if (w->inside) syncok(w->inside, TRUE);  // what is drawn inside reaches the frame's panel
    if (w->shadow) w->spanel = new_panel(w->shadow);
    if (w->frame) w->fpanel = new_panel(w->frame);
    if (!w->shadow || !w->frame || !w->inside || !w->spanel || !w->fpanel) {
        freewin(w);
        show();
        return nullptr;
    }
    fillwin(w->shadow, shadowattr);
    fillwin(w->frame, battr);
    drawborder(w->frame, battr);
    fillwin(w->inside, attr);
    w->next = kit.wins;
    kit.wins = w;
    keepontop();
    show();
    return w;
}

void wn_title(wnwin* w, const char* text) {
    if (!w || !text) return;
    int len = static_cast<int>(std::strlen(text));
    if (len > w->width) len = w->width;
    putcells(w->frame, 0, 1 + (w->width - len) / 2, text, len, w->battr);
    show();
}

void wn_printf(wnwin* w, const char* fmt, ...) {
    if (!w || !fmt) return;
    char text[writemax];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n >= writemax) n = writemax - 1;
    for (int i = 0; i < n; ++i) {
        char c = text[i];
        if (c == '\n') {
            w->cx = 0;
            if (w->cy + 1 < w->height) {
                ++w->cy;
            } else {
                scrollok(w->inside, TRUE);
                wscrl(w->inside, 1);
                scrollok(w->inside, FALSE);
            }
        } else if (c == '\r') {
            w->cx = 0;
        } else if (w->cx < w->width) {
            putcell(w->inside, w->cy, w->cx++, c, w->attr);
        }
    }
    show();
}

void wn_close(wnwin* w) {
    if (!w) return;
    unlinkwin(w);
    cursorpos under = w->under;
    freewin(w);
    kit.cursor = under;
    show();
}

int v_getch() {
    if (!kit.active) return rawkey();
    int empty = 0;
    for (;;) {
        brkcheck();
        show();
        wtimeout(kit.keywin, 0);
        int key = wgetch(kit.keywin);
        if (key == KEY_RESIZE) {
            empty = 0;
            continue;
        }
        if (key != ERR) return key;
        if (empty >= lostreads) lostterminal();
        if (!waitinput()) lostterminal();
        ++empty;
    }
}

char* wn_scenter(char* text, char* buf, int width) {
    int len = static_cast<int>(std::strlen(text));
    if (len >= width) return text;
    int left = (width - len) / 2;
    std::memset(buf, ' ', static_cast<std::size_t>(width));
    std::memcpy(buf + left, text, static_cast<std::size_t>(len));
    buf[width] = '\0';
    return buf;
}

char* wn_sdelspc(char* text, int mode) {
    if (mode & 2) {
        std::size_t n = std::strlen(text);
        while (n > 0 && text[n - 1] == ' ') --n;
        text[n] = '\0';
    }
    if (mode & 1) {
        std::size_t lead = std::strspn(text, " ");
        if (lead) std::memmove(text, text + lead, std::strlen(text + lead) + 1);
    }
    return text;
}

wnform* wn_frmopn(int slots) {
    if (slots < 1 || slots > slotmax) return nullptr;
    wnform* f = new (std::nothrow) wnform;
    if (!f) return nullptr;
    f->slots = slots;
    f->next = kit.forms;
    kit.forms = f;
    return f;
}

void wn_frmcls(wnform* f) {
    if (f) freeform(f);
}

int wn_gtext(int mode, wnform* f, int fieldno, wnwin* w, int row, int col, const char* prompt, int fattr,
             char fill, int len, char* buf, const char* help, const char*) {
    return defield(fkind::text, mode, f, fieldno, w, row, col, prompt, fattr, fill, len, buf, nullptr, help);
}

int wn_gbool(int mode, wnform* f, int fieldno, wnwin* w, int row, int col, const char* prompt, int fattr,
             char fill, int* value, char* answer, const char* help, const char*) {
    if (!value) return wnnofit;
    return defield(fkind::yesno, mode, f, fieldno, w, row, col, prompt, fattr, fill, 1, answer, value, help);
}

int wn_gpword(int mode, wnform* f, int fieldno, wnwin* w, int row, int col, const char* prompt, int fattr,
              char fill, int len, char* buf, const char* help, const char*) {
    return defield(fkind::pword, mode, f, fieldno, w, row, col, prompt, fattr, fill, len, buf, nullptr, help);
}

int wn_frmget(wnform* f) {
    if (!f || !kit.active) return wnescaped;
    int count = 0;
    while (count < f->slots && f->f[count].kind != fkind::none) ++count;
    for (int i = 0; i < count; ++i) drawfield(f->f[i]);
    show();
    for (;;) {
        int i = 0;
        while (i < count) {
            keyact a = editfield(f->f[i]);
            if (a == keyact::abandon) return wnescaped;
            if (a == keyact::next) ++i;
            else if (i > 0) --i;
        }
        cursorpos before = kit.cursor;
        PANEL* p = linewin(acceptline, lineattr, static_cast<int>(sizeof acceptline - 1));
        keepontop();
        setcursor({-1, -1, false});
        int key = v_getch();
        droplinewin(p);
        setcursor(before);
        if (isenter(key)) return wnleft;
        if (key == keyesc) return wnescaped;
    }
}

void wn_leave(int code, const char* message) {
    wn_exit();
    if (message) {
        std::fputs(message, stdout);
        std::fflush(stdout);
    }
    std::exit(code);
}

void wn_exit() {
    toneoff();
    if (!kit.active) return;
    kit.active = false;
    curs_set(1);
    endwin();
    std::fflush(stdout);
}

void wn_note(const char* text) {
    if (!text) return;
    if (!kit.active) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    droplinewin(kit.notepanel);
    kit.notepanel = linewin(text, lineattr, screencols);
    show();
}

void wn_tone(int freq, int ms) {
    show();
    if (freq > 0 && ioctl(STDOUT_FILENO, KIOCSOUND, pitclock / freq) == 0) {
        kit.toneon = true;
    } else if (kit.active) {
        beep();
    }
    brkpause(ms);
    toneoff();
}
