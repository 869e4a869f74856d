// SPDX-License-Identifier: MIT
#include "runstate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "plainface.h"
#include "ptrace.h"
#include "runlock.h"
#include "sysio.h"

namespace {

// The 64 bytes over cfgtextsize are for the fixed words and the numbers; snprintf cuts whatever
// does not fit.
constexpr std::size_t summarymax = cfgtextsize + 64;  // the summary with a popplace in it

netprog program = netprog::get;
// Null means no lock is held, while "" is a held lock on the current directory, so the two are
// tested apart. This is the caller's pointer, not a copy: the text must last until runsummary.
const char* lockplace = nullptr;  // the locked directory once the run holds its lock
constexpr std::size_t tallycount = static_cast<std::size_t>(tally::count);
int tallies[tallycount] = {};  // counted(), by tally

// Each tally's name in the log line and the program that counts it, in tally's order.
struct tallyrow {
    const char* name;
    netprog prog;
};
// The rows must follow the order of the enum, because runtallies uses one index for both arrays.
// The assertion below checks the number of rows, not their order.
constexpr tallyrow tallyrows[] = {
    {"stored", netprog::get}, {"sent", netprog::put},      {"returned", netprog::put},
    {"kept", netprog::get},   {"oversized", netprog::get},
};
static_assert(std::size(tallyrows) == tallycount, "a row for each tally");
struct bigmsg {
    int msg;
    std::uint64_t size;
};
bigmsg bigs[bigshowmax];       // the first messages oversized() named
// Called afresh for each report, so the number is the queue's at that moment; while it is null, 0
// is shown.
int (*keptcount)() = nullptr;  // mailput: the files its queue holds

int tallied(tally t) { return tallies[static_cast<int>(t)]; }

}  // namespace

void runbegin(netprog prog) { program = prog; }

bool lockrun(const char* dir) {
    char path[lockpathmax];
    const char* name = program == netprog::get ? ".mailget.lock" : ".mailput.lock";
    const std::string shown = dir[0] ? dir : ".";
    lockres r = lockdir(dir, name, path);
    // Taken at once, since building the strings of the messages below could change errno before
    // filefailed gets it.
    int err = errno;
    switch (r) {
    // Set only here, so without the lock runsummary reports no counts.
    case lockres::held: lockplace = dir; return true;
    case lockres::busy: warnbox(runfail::temporary, ("another run is using " + shown).c_str()); return false;
    case lockres::cannot: break;
    }
    // The directory is missing or cannot be written.
    filefailed(runfail::localfile, ("Unable to lock " + shown).c_str(), nullptr, err);
    return false;
}

void counted(tally t) { ++tallies[static_cast<int>(t)]; }

void countkept(int (*count)()) { keptcount = count; }

namespace {

// "N (SIZE octets), ..." of the messages too large, with "and N more" behind the first shown.
std::string bignames() {
    std::string out;
    int n = tallied(tally::oversized);
    // The tally can pass bigshowmax while the array cannot, so both bounds are needed; the surplus
    // appears as "and N more".
    for (int i = 0; i < n && i < bigshowmax; ++i) {
        if (i) out += ", ";
        out += std::to_string(bigs[i].msg) + " (" + std::to_string(bigs[i].size) + " octets)";
    }
    if (n > bigshowmax) out += " and " + std::to_string(n - bigshowmax) + " more";
    return out;
}

}  // namespace

void oversized(int msg, std::uint64_t size) {
    // Read before counted raises the tally, so that n is the free place: the first message goes to
    // bigs[0]. Past bigshowmax a message is counted but its number and size are not kept.
    int n = tallied(tally::oversized);
    if (n < bigshowmax) bigs[n] = {msg, size};
    counted(tally::oversized);
    char text[96];
    std::snprintf(text, sizeof text, "Message %d of %llu octets is larger than POP3.MAXSIZE: not fetched",
                  msg, static_cast<unsigned long long>(size));
    ptnote(text);
}

void bigwarn() {
    const int n = tallied(tally::oversized);
    // The plain-text face names these messages in runsummary instead.
    if (frameplain() || n == 0) return;
    constexpr std::size_t fits = 44;  // the warning window's line
    std::string text = "Too large, left on server: ";
    if (n == 1) {
        text += std::to_string(bigs[0].msg) + " (" + std::to_string(bigs[0].size) + " octets)";
    } else {
        // With several messages the sizes are left out to save room on the one line.
        for (int i = 0; i < n && i < bigshowmax; ++i) text += (i ? ", " : "") + std::to_string(bigs[i].msg);
        if (n > bigshowmax) text += " and " + std::to_string(n - bigshowmax) + " more";
    }
    // A longer text keeps its first 41 characters, and the dots bring it to exactly 44.
    if (text.size() > fits) text = text.substr(0, fits - 3) + "...";
    warnbox(runfail::none, text.c_str());
}

bool cfgexposed(const config& cfg, const char* path, bool unscrambled) {
    if (cfg.askpass.get() != 0) return false;
    char pass[cfgpasssize];
    std::memcpy(pass, cfg.poppass, sizeof pass);
    // The work is done on a local copy, so cfg keeps its password as it was. Whether one is stored
    // is judged from the unscrambled form.
    if (!unscrambled) cryptic(pass);
    bool stored = pass[0] != '\0';
    // A plain memset before the end of the function could be optimized away; after this only the
    // yes or no remains.
    explicit_bzero(pass, sizeof pass);
    struct stat st;
    // Read permission for the group or for others is enough: mode 0640 gives true, 0600 false. A
    // file whose status cannot be read gives false.
    return stored && sysstatat(AT_FDCWD, path, &st, 0) == 0 && (st.st_mode & (S_IRGRP | S_IROTH));
}

std::string runtallies() {
    std::string out;
    for (std::size_t i = 0; i < tallycount; ++i) {
        if (tallyrows[i].prog != program) continue;
        if (!out.empty()) out += ' ';
        out += std::string(tallyrows[i].name) + "=" + std::to_string(tallies[i]);
    }
    // For mailput, kept comes from the queue and not from a tally. Two files sent, one returned
    // and three in the queue give "sent=2 returned=1 kept=3".
    if (program == netprog::put) out += " kept=" + std::to_string(keptcount ? keptcount() : 0);
    return out;
}

void runsummary() {
    if (!plainverbose()) return;
    runfail f = runfailure();
    std::string failed;
    // A returned file and an empty mailbox are recorded outcomes too, but the summary does not
    // call them a failure.
    if (f != runfail::none && f != runfail::returned && f != runfail::nomail)
        failed = std::string("the run failed: ") + failwords(f) + " (exit code " +
                 std::to_string(failcode(f)) + ")";
    if (!lockplace) {
        if (!failed.empty()) plainsummary(failed);
        return;
    }
    char text[summarymax];
    if (program == netprog::get) {
        int n = tallied(tally::stored);
        std::snprintf(text, sizeof text, "%d message%s stored in %s", n, n == 1 ? "" : "s",
                      lockplace[0] ? lockplace : ".");
        std::string more;
        if (int k = tallied(tally::kept); k > 0) more += ", " + std::to_string(k) + " kept on the server";
        if (tallied(tally::oversized) > 0) more += "; too large, left on the server: message " + bignames();
        // The additions are joined as a string because the list from bignames could outgrow text.
        // One message stored in "" and two kept give "1 message stored in ., 2 kept on the
        // server".
        if (!more.empty()) {
            plainsummary((std::string(text) + more) + (failed.empty() ? "" : "; " + failed));
            return;
        }
    } else {
        int n = tallied(tally::sent);
        std::snprintf(text, sizeof text, "%d file%s sent, %d returned, %d kept", n, n == 1 ? "" : "s",
                      tallied(tally::returned), keptcount ? keptcount() : 0);
    }
    plainsummary(failed.empty() ? std::string(text) : std::string(text) + "; " + failed);
}
