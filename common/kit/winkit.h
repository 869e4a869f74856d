// SPDX-License-Identifier: MIT
// The text-window kit: bordered, shadowed windows on the 80x25 text screen, key waits, string
// helpers and data-entry forms, over ncursesw and its panel library.
//
// Rows and columns count from 0 from the top-left of the terminal. A window is placed by the
// top-left corner of its border and sized by its inside; its double-line border and a black
// shadow two columns right and one row down are drawn around it.
#pragma once

struct wnwin;   // an open window
struct wnform;  // a data-entry form

// Set when wn_gpword in immediate mode was ended with ESC.
extern int wns_escape;

// Starts curses (cbreak, keypad, the locale's character set), remembering the terminal's modes;
// false if the terminal cannot be started. Arms the break key (breakkey.h): from now on a break
// gives the terminal back and ends the program with exit code 0, until another handler is set.
bool wn_init();

// Screen writes timed to the display retrace: nothing to time on this platform.
void wn_retrace(int on);

// Opens a window (style 500: double border and shadow) with its inside blank in attr. Null when
// row + height exceeds 22 or column + width 76, when the terminal is too small to show it with
// its shadow, or when memory runs out.
wnwin* wn_open(int style, int row, int col, int width, int height, int attr, int battr);

// Centres text in the window's top border, in the border attribute.
void wn_title(wnwin* w, const char* text);

// Formatted output at the window's cursor: "\n" starts the next line, scrolling at the last
// (a one-line window is blanked); text past the right edge is dropped. At most 255 characters.
void wn_printf(wnwin* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Removes the window and its shadow and shows again what lay beneath.
void wn_close(wnwin* w);

// Waits for one key and returns it (curses key codes for function and cursor keys). The break
// key and a lost terminal are handled by the break-key module while it waits.
int v_getch();

// Centres text into buf (width characters and a terminator) when it is shorter than width and
// returns buf; otherwise returns text and leaves buf untouched. The left gap is the smaller half.
char* wn_scenter(char* text, char* buf, int width);

// Strips spaces in place: mode 1 leading, 2 trailing, 3 both. Returns text.
char* wn_sdelspc(char* text, int mode);

// A form with the given number of field slots; null on failure.
wnform* wn_frmopn(int slots);

// Frees a form (its fields' buffers stay the caller's).
void wn_frmcls(wnform* f);

// Defines a text field (mode 1, in a form) at row, col of window w: the prompt in the window's
// text attribute, then an input area of len places in fattr, empty places shown as fill. On leaving
// the field buf receives len characters (a space for every empty place and every typed fill
// character) and a terminator. help is shown on the bottom row by F1.
int wn_gtext(int mode, wnform* f, int fieldno, wnwin* w, int row, int col, const char* prompt, int fattr,
             char fill, int len, char* buf, const char* help, const char* errtext);

// A yes/no field: one place, shown upper-cased; left (ESC aside) only on Y or T (*value = 1) or
// N or F (*value = 0). answer holds the character shown (at least 2 bytes).
int wn_gbool(int mode, wnform* f, int fieldno, wnwin* w, int row, int col, const char* prompt, int fattr,
             char fill, int* value, char* answer, const char* help, const char* errtext);

// A password field: starts empty at every visit, shows only fill characters. Mode 1 defines it in
// form f; mode 2 (f null, fieldno 0) runs it at once and sets wns_escape (1 if ESC ended it).
//
// The three field calls return 0 for a field defined, -1 for one that does not fit its window or
// form; run at once (mode 2), 1 when the field was left and -2 when ESC ended it.
int wn_gpword(int mode, wnform* f, int fieldno, wnwin* w, int row, int col, const char* prompt, int fattr,
              char fill, int len, char* buf, const char* help, const char* errtext);

// Runs the form: 1 accepted with Enter at the accept line, -2 abandoned with ESC.
int wn_frmget(wnform* f);

// Ends curses and gives the terminal back as wn_init found it. Safe to call more than once.
void wn_exit();

// The one way the programs end on their own: the terminal given back (wn_exit), then message on
// standard output when there is one, then the exit with code.
[[noreturn]] void wn_leave(int code, const char* message);

// --- Platform glue beside the kit's operations ---

// Shows a one-line message of the network layer on the bottom screen row in attribute 112 until
// the next one; before wn_init or after wn_exit it goes to standard error with its own line end.
void wn_note(const char* text);

// Sounds a tone of freq Hz for ms milliseconds (the console speaker on a Linux virtual terminal,
// otherwise the terminal bell) and waits out the duration; the break key is honoured meanwhile.
void wn_tone(int freq, int ms);
