#include "getrun.h"

#include <cstdio>
#include <cstring>

#include "dropfile.h"
#include "netframe.h"
#include "netsession.h"
#include "popdialog.h"
#include "syncfail.h"
#include "winkit.h"

namespace {

constexpr int passlen = 20;            // places of the password entry field
constexpr std::size_t cmdsize = 128;   // a command line: "USER " and a 49-character name fit
constexpr std::size_t alertsize = 160; // an alert text with a path of droppathsize in it
constexpr char passhelp[] =
    " Please enter the appropriate Password for your account here.                   ";

// The message files of the run are in place but their directory entries not yet flushed.
bool unsynced = false;
const char* place = "";

// A message being stored; one at a time.
dropfile drop;

// The next message's file, created while the server works on the DELE before it, so that the
// file system's time to create a file is not added to every message's wait; its outcome is
// reported only when that message's RETR has been accepted, as if it had been created then.
bool dropready = false;
dropres readyres = dropres::ok;

// Asks for the password into pass; false when the user ended the entry with ESC.
bool askpassword(char* pass) {
    wnwin* w = wn_open(500, 15, 18, 40, 1, 79, 79);
    if (!w) frameabort("ERROR OPENING STATUS WINDOW\n");
    wn_gpword(2, nullptr, 0, w, 0, 1, "Account Password: ", 26, '_', passlen, pass, passhelp, "");
    wn_close(w);
    return wns_escape != 1;
}

[[noreturn]] void warnend(const char* text) {
    warnbox(text);
    runend();
}

// The orderly end: the directory flushed (the server removes what DELE marked when it sees
// QUIT), QUIT, the end report, the run end.
[[noreturn]] void orderlyend() {
    if (dropready && readyres == dropres::ok) dropabandon(drop);
    if (unsynced && !dropsync(place)) syncfailed(place);
    netquit();
    endreport();
    runend();
}

// A wait that did not deliver a line: the end report says why, without QUIT.
[[noreturn]] void failedwait() {
    endreport();
    runend();
}

int stepwait(popstep step) {
    int secs = steptexts(step).wait;
    return secs ? secs : sockdelay();
}

// A refused reply: the protocol error window with the command as shown, then the run's end.
[[noreturn]] void refused(popstep step, const char* cmd, const char* line) {
    const popsteptexts& t = steptexts(step);
    protoerr(t.sent ? t.sent : cmd, line, t.expected);
    if (step == popstep::greeting) runend();
    orderlyend();
}

// Waits for the reply to cmd (null where the step shows a text of its own) and reads it into
// line; a failed wait ends the run, and so does a reply too long to be one.
void readreply(popstep step, const char* cmd, char (&line)[linebufsize]) {
    switch (waitreply(stepwait(step), line)) {
    case netres::ok: return;
    case netres::toolong: refused(step, cmd, line);
    case netres::closed:
    case netres::timedout: break;
    }
    failedwait();
}

void judge(popstep step, const char* cmd, const char* line) {
    if (!popaccepted(line)) refused(step, cmd, line);
}

// Sends cmd, waits for its reply into line and judges it.
void command(popstep step, const char* cmd, char (&line)[linebufsize]) {
    sendline("%s", cmd);
    readreply(step, cmd, line);
    judge(step, cmd, line);
}

[[noreturn]] void writefailed() {
    char text[alertsize];
    std::snprintf(text, sizeof text, "Unable to write to file %s", drop.name);
    dropabandon(drop);
    warnbox(text);
    orderlyend();
}

// Receives message lines up to the lone "." into the open drop file.
void receivebody(char (&line)[linebufsize]) {
    bodystate st;
    for (;;) {
        if (waitline(longwait) != 0) {
            dropabandon(drop);
            failedwait();
        }
        bool ended = true;
        std::size_t len = recvline(line, &ended);
        bodyline b = bodypiece(st, std::string_view(line, len), ended);
        if (b.last) {
            netbody(false);
            return;
        }
        if (!dropput(drop, b.text, b.ended)) writefailed();
    }
}

// RETR, the message stored, DELE.
void fetchone(int i, int count, char (&line)[linebufsize]) {
    char cmd[cmdsize];
    status("\n  Requesting Message %d of %d...", i, count);
    std::snprintf(cmd, sizeof cmd, "RETR %d", i);
    command(popstep::retr, cmd, line);
    netbody(true);  // what follows the reply is the message: only CR LF ends its lines

    dropres opened = dropready ? readyres : dropopen(drop, place, dropdraw);
    dropready = false;
    if (opened != dropres::ok) {
        char text[alertsize];
        std::snprintf(text, sizeof text, "Couldn't open %s", drop.path);
        warnbox(text);
        orderlyend();
    }
    status("\n  Retrieving Message %d of %d...", i, count);
    receivebody(line);
    if (dropcommit(drop, dropdraw) != dropres::ok) writefailed();
    unsynced = true;

    std::snprintf(cmd, sizeof cmd, "DELE %d", i);
    sendline("%s", cmd);
    if (i < count) {
        netpush();
        readyres = dropopen(drop, place, dropdraw);
        dropready = true;
    }
    readreply(popstep::dele, cmd, line);
    judge(popstep::dele, cmd, line);
}

// USER and PASS; the password is sent without its leading and trailing spaces, and wiped.
void login(const popacct& acct, char* pass, char (&line)[linebufsize]) {
    char cmd[cmdsize];
    status("\n  Logging In...");
    std::snprintf(cmd, sizeof cmd, "USER %s", acct.user);
    command(popstep::user, cmd, line);

    wn_sdelspc(pass, 3);
    std::snprintf(cmd, sizeof cmd, "PASS %s", pass);
    explicit_bzero(pass, std::strlen(pass));
    sendline("%s", cmd);
    explicit_bzero(cmd, sizeof cmd);
    readreply(popstep::pass, nullptr, line);
    judge(popstep::pass, nullptr, line);
}

// STAT: the number of waiting messages.
int mailcount(char (&line)[linebufsize]) {
    status("\n  Getting Status...");
    command(popstep::stat, "STAT", line);
    std::uint16_t count = 0;
    if (statcount(line, count) == statjudge::nospace) {
        protoerr("STAT", line, steptexts(popstep::stat).expected);
        orderlyend();
    }
    return count;
}

}  // namespace

void getrun(config& cfg) {
    popacct acct;
    if (!splitacct(cfg.popacct, acct)) warnend("POPmail account has no @ sign");
    if (cfg.askpass.get() != 0 && !askpassword(cfg.poppass)) warnend("Password Not Entered");
    if (hasbreak(acct.user) || hasbreak(cfg.poppass))
        warnend("A setting in POP.CFG holds a line break");
    place = cfg.popplace;
    dropsweep(place);

    if (!netstart()) runend();
    if (!netopen(acct.host, popport)) runend();
    char line[linebufsize];
    if (waitopen(sockdelay()) != 0) failedwait();
    readreply(popstep::greeting, nullptr, line);
    judge(popstep::greeting, nullptr, line);

    login(acct, cfg.poppass, line);
    int count = mailcount(line);
    if (count == 0) {
        status("\n  NO NEW MAIL!!!   Hit any key!!!");
        wn_tone(800, 500);
        anykey();
        orderlyend();
    }
    for (int i = 1; i <= count; ++i) fetchone(i, count, line);
    orderlyend();
}
