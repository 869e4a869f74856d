// SPDX-License-Identifier: MIT
// The reply, refusal, warning and message-text steps of a delivery run.
#include "putstep.h"

#include "netframe.h"

netres readreply(netsess& s, smtpstep step, char (&line)[linebufsize]) {
    int secs = endsdata(step) ? finishsecs(sockdelay(s)) : sockdelay(s);
    return waitreply(s, secs, line, smtpmore);
}

void recordrefusal(smtpstep step, const char* line) {
    if (line[0] == '4') runfailed(runfail::temporary);
    else if (smtpof(step).then != smtprefusal::giveback || !smtpfinal(line)) runfailed(runfail::badreply);
}

void showrefusal(smtpstep step, const char* arg, const char* line) {
    char sent[cmdtextsize];
    senttext(step, arg, sent);
    protoerr(sent, line, smtpof(step).expected);
}

void showunasked(smtpstep step, const char* arg, const char* line) {
    runfailed(runfail::badreply);
    showrefusal(step, arg, line);
}

putnext refusedend(smtpstep step) {
    return smtpof(step).then == smtprefusal::stop ? putnext::halt : putnext::close;
}

putnext smtpawait(netsess& s, smtpstep step, const char* arg, char (&line)[linebufsize]) {
    switch (readreply(s, step, line)) {
    case netres::ok: break;
    case netres::toolong:
        runfailed(runfail::badreply);
        showrefusal(step, arg, line);
        return refusedend(step);
    case netres::closed:
    case netres::failed: return putnext::lost;
    }
    if (replyok(step, line)) return putnext::go;
    recordrefusal(step, line);
    showrefusal(step, arg, line);
    return refusedend(step);
}

void queuecommand(netsess& s, smtpstep step, const char* arg) {
    cmdparts c = cmdof(step, arg);
    sendline(s, "%s%s%s", c.before, c.arg, c.after);
}

putnext smtpcommand(netsess& s, smtpstep step, const char* arg, char (&line)[linebufsize]) {
    queuecommand(s, step, arg);
    return smtpawait(s, step, arg, line);
}

void filewarn(const char* before, const std::string& path, const char* after, int err) {
    std::string text = before + path + after;
    if (!before[0]) return warnbox(text.c_str());
    runfailed(runfail::localfile);  // "FATAL!!! Couldn't ...": a file not read
    filefailed(text.c_str(), nullptr, err);
}

bool sendbody(netsess& s, mailfile& f) {
    mailpiece p;
    for (;;) {
        // The connection is gone: the wait after "." says so, and the file stays queued.
        if (!netsending(s)) return true;
        switch (mailline(f, p)) {
        case mailread::end: return true;
        case mailread::failed: return false;
        case mailread::piece: break;
        }
        std::string_view text(p.text, p.len);
        if (p.first && needsdot(text)) sendpart(s, ".");
        if (p.ended) sendtext(s, text);
        else sendpart(s, text);
    }
}
