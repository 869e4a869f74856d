// SPDX-License-Identifier: MIT
// The password command of MAILOPT.CFG (POP3.PASSCMD, SMTP.PASSCMD): run with /bin/sh -c in a
// process group of its own, its standard output read through a pipe, its standard input and
// standard error left as they are (the terminal). The first line of the output is the password,
// or the OAuth2 token.
//
// The wait is a poll on the pipe, on the command's pidfd and on the break key's pipe, against one
// deadline. However the run ends (the shell's end, a time-out, a break), what is left of the group
// gets SIGTERM (and SIGCONT, so that a stopped member hears it), then SIGKILL 1 s later when any
// member is still there, and every member is reaped: while it runs, this program is the subreaper
// of what the command starts. The wait for the group sleeps until a child ends (sigtimedwait on
// SIGCHLD, blocked for the run), and a group that is gone already is not waited on at all. The
// module never prints and never acts on the break itself: it returns broken, and the caller runs
// brkcheck.
//
// A command that starts a process in the background and ends (`sleep 600 & echo x`) is done when
// the shell ends: what it printed up to then is the output, judged by the shell's exit status, and
// the pipe is not waited on further. What it left in its group is ended then, so that nothing
// holds this program's standard error after it (a reader of that output would wait for it); a
// process meant to stay (an agent) leaves the group as daemons do, with setsid.
//
// A command may ask on the terminal only when its group is the terminal's foreground group: with
// terminal false it is not, and a member that reads the terminal is stopped (SIGTTIN) until the
// time runs out. With terminal true, and standard input a terminal whose foreground group is this
// program's, the command's group is made the foreground group from before the shell starts until
// it has ended, and this program's again afterwards (the caller has given the screen back). The
// break key then reaches the command, not this program: a shell ended by SIGINT is broken.
#pragma once

#include <cstddef>
#include <sys/types.h>

constexpr std::size_t passoutmax = 16 * 1024;  // the longest first line taken
constexpr int passwaitdefault = 30;            // seconds, when the standard wait has no limit

// How a run came out.
enum class passres {
    ok,        // the shell exited with 0 and the first line is not empty: in out
    failed,    // a non-zero exit, killed by a signal, a first line longer than passoutmax, or
               // the command could not be started at all
    empty,     // exited with 0, but no output or an empty first line
    timedout,  // the limit ran out: the group was ended
    broken,    // the break key: the group was ended (nothing is started when a break is pending)
};

// The output. The caller holds it (it is large) and wipes it with passwipe after use.
struct passout {
    char text[passoutmax + 2];  // the first line without its line end, NUL-terminated (ok only);
                                // while reading, a line of passoutmax and its CR LF
    std::size_t len = 0;        // of the line in text
    pid_t group = 0;            // the command's process group (the shell's pid); 0: not started
};

// The limit for a run: the stack's standard wait, or passwaitdefault when that is 0 (no limit).
[[nodiscard]] int passlimit(int sockdelay);

// Runs cmd and waits at most secs seconds (secs <= 0: passwaitdefault) for the shell to end, with
// the terminal as above. Only for ok does out hold the line; for every other outcome it is wiped.
[[nodiscard]] passres passrun(const char* cmd, int secs, passout& out, bool terminal = false);

// Wipes the output, in a way the compiler does not leave out.
void passwipe(passout& out);
