// SPDX-License-Identifier: MIT
// How a run of mailget or mailput ended, and the exit code that tells it. The step that fails
// records its failure here (most through the frame's alerts, which know their context); the run
// end exits with the code of the failure that ended the run.
#pragma once

enum class runfail {
    none,       // the run did its job (also: no new mail, an empty queue): 0
    returned,   // mailput: a file was given back, the run went well otherwise: 65
    nohost,     // a host name could not be found: 68
    noconnect,  // a host could not be reached or connected to: 69
    tls,        // a TLS handshake or certificate failure: 69
    localfile,  // a local file could not be written or read (a message, a queued file, the lock): 74
    temporary,  // a time-out, a closed connection, a 4xx reply, the lock held by another run, ESC
                // at the password prompt, SIGTERM or SIGHUP, a break without a person: 75
    badreply,   // a reply the dialogue cannot use (refused outside the login, too long): 76
    login,      // the login was refused: 77
    config,     // POP.CFG missing, corrupt or too long, an account without "@", a setting with a
                // line break, askpass without a terminal: 78
    mailopt,    // a bad or unsafe MAILOPT.CFG: 78
    nomail,     // mailget --check: no mail waiting, the check went well otherwise: 79
};

// The exit code of a failure; the one mapping from failures to codes, for every part of the
// frame (a TLS failure: failcode(runfail::tls), 69; a bad MAILOPT.CFG: runfail::mailopt, 78).
[[nodiscard]] int failcode(runfail f);

// What a failure means, in a few words for the summary ("the login was refused"); "" for none.
[[nodiscard]] const char* failwords(runfail f);

// Records the failure of the run. The first failure is the one that ends the run and is kept;
// what follows it on the way out (a QUIT that times out after a refusal) changes nothing. A
// returned file, and no mail found by a check, give way to any failure after them.
void runfailed(runfail f);

// The failure recorded so far (none when there is none).
[[nodiscard]] runfail runfailure();
