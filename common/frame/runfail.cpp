// SPDX-License-Identifier: MIT
#include "runfail.h"

#include "names.h"

namespace {

runfail recorded = runfail::none;

}  // namespace

int failcode(runfail f) {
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
    }
    return exittempfail;
}

void runfailed(runfail f) {
    if (f == runfail::none) return;
    if (recorded == runfail::none || recorded == runfail::returned) recorded = f;
}

runfail runfailure() { return recorded; }
