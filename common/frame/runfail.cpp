// SPDX-License-Identifier: MIT
#include "runfail.h"

#include "names.h"

namespace {

// One value for the whole process; runfailed is its only writer, and runsummary reads it through
// runfailure.
runfail recorded = runfail::none;

}  // namespace

int failcode(runfail f) {
    // There is no default, so a compiler that checks enum switches can point out a new failure
    // without a code. A value outside the enum falls through to the return at the end.
    switch (f) {
    case runfail::none: return exitdone;
    case runfail::returned: return exitreturned;
    case runfail::nohost: return exitnohost;
    case runfail::noconnect:
    case runfail::tls: return exitunavail;
    case runfail::localfile: return exitioerr;
    case runfail::temporary: return exittempfail;
    case runfail::badreply: return exitprotocol;
    case runfail::login: return exitnoperm;
    case runfail::config:
    case runfail::mailopt: return exitconfig;
    case runfail::nomail: return exitnomail;
    }
    return exittempfail;
}

const char* failwords(runfail f) {
    switch (f) {
    case runfail::none: return "";
    case runfail::returned: return "a file was given back";
    case runfail::nohost: return "a host name could not be found";
    case runfail::noconnect: return "a host could not be reached";
    case runfail::tls: return "TLS failed";
    case runfail::localfile: return "a local file could not be written or read";
    case runfail::temporary: return "a temporary failure";
    case runfail::badreply: return "the server's reply could not be used";
    case runfail::login: return "the login was refused";
    case runfail::config: return "a configuration problem";
    case runfail::mailopt: return "MAILOPT.CFG cannot be used";
    case runfail::nomail: return "no mail waiting";
    }
    return "";
}

void runfailed(runfail f) {
    if (f == runfail::none) return;
    // These three values can be replaced, and any other stays. After returned, a tls failure takes
    // over; a temporary one following that changes nothing, so the exit code remains that of tls.
    if (recorded == runfail::none || recorded == runfail::returned || recorded == runfail::nomail)
        recorded = f;
}

runfail runfailure() { return recorded; }
