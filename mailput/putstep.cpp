// SPDX-License-Identifier: MIT
// The reply, refusal, warning and message-text steps of a delivery run.
#include "putstep.h"

#include "netframe.h"

// Carries one SMTP step from its command to a judged outcome: the command's text comes from the
// dialogue table, the whole reply is read, and a refusal becomes a window and a putnext. The same
// line buffer passes through reading, judging and showing, so the window quotes the very line that
// was refused. Replies that end a message's data get the longer wait of finishsecs. The message
// body is streamed separately, piece by piece, and its closing "." is left to the caller.
netres readreply(netsess& s, smtpstep step, char (&line)[linebufsize]) {
    int secs = endsdata(step) ? finishsecs(sockdelay(s)) : sockdelay(s);
    return waitreply(s, secs, line, smtpmore);
}

// The "4" test comes first, so "450" is temporary at every step. "550" gives none for a recipient,
// but badreply for MAIL FROM.
runfail refusalfail(smtpstep step, const char* line) {
    if (line[0] == '4') return runfail::temporary;
    if (smtpof(step).then != smtprefusal::giveback || !smtpfinal(line)) return runfail::badreply;
    return runfail::none;
}

void showrefusal(runfail f, smtpstep step, const char* arg, const char* line) {
    char sent[cmdtextsize];
    senttext(step, arg, sent);
    protoerr(f, sent, line, smtpof(step).expected);
}

putnext refusedend(smtpstep step) {
    return smtpof(step).then == smtprefusal::stop ? putnext::halt : putnext::close;
}

putnext smtpawait(netsess& s, smtpstep step, const char* arg, char (&line)[linebufsize]) {
    switch (readreply(s, step, line)) {
    case netres::ok: break;
    // Refused without a look at line, even if it begins with an accepting digit.
    case netres::toolong: showrefusal(runfail::badreply, step, arg, line); return refusedend(step);
    case netres::closed:
    case netres::failed: return putnext::lost;
    }
    if (replyok(step, line)) return putnext::go;
    showrefusal(refusalfail(step, line), step, arg, line);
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
    if (!before[0]) return warnbox(runfail::none, text.c_str());
    filefailed(runfail::localfile, text.c_str(), nullptr, err);  // "FATAL!!! Couldn't ...": a file not read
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
        // Only a line's first piece may get the extra period: ".abc" goes out as "..abc", while a
        // later piece beginning with "." is mid-line and must stay as it is.
        if (p.first && needsdot(text)) sendpart(s, ".");
        if (p.ended) sendtext(s, text);
        else sendpart(s, text);
    }
}
