// SPDX-License-Identifier: MIT
// The numbers the programs are made of, each with its name: the window style, the attribute bytes,
// where every window stands, the kit's field modes and results, and the exit codes. Tests write the
// values out instead, so that a wrong number here fails a test.
#pragma once

// ---- exit codes ----
constexpr int exitdone = 0;       // the run did its job
constexpr int exitnowin = 1;      // a window cannot be opened; the stack cannot start
constexpr int exitnoformwin = 2;  // mailsetup's form window cannot be opened
constexpr int exitnoform = 3;     // mailsetup's form cannot be opened
constexpr int exitnostack = 1;    // the stack (its name resolver) cannot start
constexpr int exitnotrace = 3;    // the protocol trace is on and its file cannot be made
// Beyond those, after the sysexits convention other mail programs follow.
constexpr int exitusage = 64;     // a bad argument (EX_USAGE)
constexpr int exitreturned = 65;  // mailput: a file was given back, the run went well otherwise
                                  // (EX_DATAERR)
constexpr int exitnohost = 68;    // a host name could not be found (EX_NOHOST)
constexpr int exitunavail = 69;   // a host could not be reached, or its TLS failed (EX_UNAVAILABLE)
constexpr int exitioerr = 74;     // a local file could not be written or read (EX_IOERR)
constexpr int exittempfail = 75;  // a temporary failure: try again later (EX_TEMPFAIL)
constexpr int exitprotocol = 76;  // the server's reply cannot be used (EX_PROTOCOL)
constexpr int exitnoperm = 77;    // the login was refused (EX_NOPERM)
constexpr int exitconfig = 78;    // a configuration problem: POP.CFG and the like (EX_CONFIG)
// Past the sysexits range, as fetchmail's "no mail" has a code of its own: a timer's script can
// tell "nothing waits" from a failure.
constexpr int exitnomail = 79;  // mailget --check: no mail waiting

// ---- the windows ----
constexpr int winstyle = 500;  // double-line border with a drop shadow, the only style in use

// Text attributes: background in the high four bits, foreground in the low four (PC colours).
constexpr int attrtitle = 23;       // white on blue: the network programs' title; setup borders
constexpr int attrfield = 26;       // light green on blue: input areas of fields
constexpr int attrsetup = 31;       // bright white on blue: text of mailsetup's windows
constexpr int attrstatusedge = 46;  // yellow on green: the Status window's border
constexpr int attrstatus = 47;      // bright white on green: the Status window's text
constexpr int attralertedge = 71;   // white on red: the alerts' borders
constexpr int attralert = 79;       // bright white on red: alert text; the password window
constexpr int attrline = 112;       // black on white: help and accept lines; mailsetup's title
constexpr int attrsetupedge = 127;  // bright white on white: mailsetup's title border

// Where a window stands (its border's top-left corner, its inside's size), how it looks, and what
// is printed, with which exit code, when it cannot be opened.
struct winplace {
    int row, col, width, height, attr, battr;
    const char* failmsg;
    int failcode;
};

// The network programs' windows (the alerts' places differ between the two programs).
constexpr winplace titleplace = {2,        18, 40, 3, attrtitle, attrtitle, "ERROR OPENING MAIN WINDOW\n",
                                 exitnowin};
constexpr winplace statusplace = {
    9, 18, 40, 1, attrstatus, attrstatusedge, "ERROR OPENING STATUS WINDOW\n", exitnowin};
constexpr winplace protoplace = {
    5, 6, 63, 16, attralert, attralertedge, "ERROR OPENING POP ERROR WINDOW\n", exitnowin};
constexpr winplace passplace = {15,       18, 40, 1, attralert, attralert, "ERROR OPENING STATUS WINDOW\n",
                                exitnowin};
constexpr winplace gettcpplace = {
    14, 16, 44, 4, attralert, attralertedge, "ERROR OPENING TCP TIMEOUT WINDOW\n", exitnowin};
constexpr winplace getwarnplace = {
    14, 16, 44, 3, attralert, attralertedge, "ERROR OPENING GENERAL WARNING WINDOW\n", exitnowin};
constexpr winplace puttcpplace = {
    15, 4, 70, 4, attralert, attralertedge, "ERROR OPENING TCP TIMEOUT WINDOW\n", exitnowin};
constexpr winplace putwarnplace = {
    15, 4, 70, 3, attralert, attralertedge, "ERROR OPENING GENERAL WARNING WINDOW\n", exitnowin};

// mailsetup's windows.
constexpr winplace setuptitleplace = {
    2, 18, 40, 3, attrline, attrsetupedge, "ERROR OPENING TITLE WINDOW\n", exitnowin};
constexpr winplace setupstatusplace = {
    8, 19, 40, 2, attrsetup, attrtitle, "Error opening status window\n", exitnowin};
constexpr winplace setupformplace = {
    8, 0, 76, 12, attrsetup, attrtitle, "Error opening form window\n", exitnoformwin};
constexpr winplace setupstatus2place = {
    8, 19, 40, 2, attrsetup, attrtitle, "Error opening status window 2\n", exitnowin};

// ---- the kit's fields ----
constexpr int wnmodeform = 1;  // a field defined in a form, run by wn_frmget
constexpr int wnmodenow = 2;   // a field run at once, on its own

constexpr int wndefined = 0;   // the field is defined (in a form)
constexpr int wnnofit = -1;    // the field does not fit its window or form
constexpr int wnleft = 1;      // run at once: the field was left; wn_frmget: the form accepted
constexpr int wnescaped = -2;  // ESC ended the field, or abandoned the form
