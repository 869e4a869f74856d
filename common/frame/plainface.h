// SPDX-License-Identifier: MIT
// The plain-text face of mailget and mailput, for runs without a person at a terminal (--batch,
// or standard input or output not a terminal). The kit is never started: nothing waits for a
// key, nothing sounds, no escape code is written. Alerts and notes are single lines on standard
// error, the program's name in front; status lines and the summary go to standard output with
// --verbose only. Every byte that is not printable text in the locale's encoding, and the
// backslash, in a text from outside (server replies, file names, directories of POP.CFG's) is
// written as \xNN (safetext.h).
#pragma once

#include <cstddef>
#include <string_view>

// Starts the face for the program named prog ("mailget"); verbose: status lines and the summary.
void plainbegin(const char* prog, bool verbose);

// True with --verbose.
[[nodiscard]] bool plainverbose();

// One status line, its leading line ends and spaces taken off; nothing without --verbose.
void plainstatus(std::string_view line);

// One line on standard error: "prog: " and the pieces, each piece written as it is when ours
// (even index) or with its control bytes written as \xNN when it comes from outside (odd index).
// An alert of the window face becomes one sentence this way.
void plainsay(std::initializer_list<std::string_view> pieces);

// A warning: its text from outside, with a full stop unless it ends in one or in "!".
void plainwarn(std::string_view text);

// The protocol error window as one sentence: intro (ours), then what was sent, what was expected
// and what came back.
void plainrefusal(std::string_view intro, std::string_view sent, std::string_view expected,
                  std::string_view got);

// The TCP/IP error window as one sentence: the error, the host (a ":PORT" of its own taken off),
// the port in use and, when there are any, the system's words for what happened.
void plaintcperr(std::string_view error, std::string_view host, unsigned port, std::string_view words = {});

// A warning about a local file as one sentence: its text from outside, then the path (when there
// is one) and the reason, ours ("No such file or directory").
void plainlocal(std::string_view text, std::string_view path, std::string_view reason);

// The summary at the end of a run, on standard output with --verbose only.
void plainsummary(std::string_view text);

// How reading the password came out.
enum class plainpass {
    entered,     // pass holds what was typed (at most places characters, then spaces)
    empty,       // an empty line, or the end of input: nothing entered
    noterminal,  // there is no controlling terminal to ask on
};

// Asks for the password on /dev/tty without echo ("Account Password: "), the echo given back
// however the entry ends; a break during the entry is acted on once the echo is back. pass
// receives places characters and a terminator.
[[nodiscard]] plainpass plainpassword(char* pass, std::size_t places);
