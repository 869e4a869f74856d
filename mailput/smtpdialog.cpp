// The SMTP command table and the reply rule.
#include "smtpdialog.h"

#include <cstdio>

namespace {

constexpr smtpcmd smtptable[] = {
    {smtpstep::greeting, nullptr, '2', "Tried to Open Connection", "220 SMTP Server Ready",
     refusal::stop},
    {smtpstep::hello, "HELO %s", '2', "HELO %s", "250 Hello, Pleased to Meet You.", refusal::close},
    {smtpstep::sender, "MAIL FROM:<%s>", '2', "MAIL FROM: <%s>", "250 OK", refusal::close},
    {smtpstep::recipient, "RCPT TO:<%s>", '2', "MAIL TO: <%s>", "250 OK", refusal::giveback},
    {smtpstep::data, "DATA", '3', "DATA", "354 Start Mail Input", refusal::close},
    {smtpstep::finish, ".", '2', ".   (mail finish command)", "250 OK", refusal::close},
    {smtpstep::reset, "RSET", '2', "RSET", "250 OK", refusal::close},
};

}  // namespace

const smtpcmd& smtpof(smtpstep step) {
    for (const smtpcmd& c : smtptable)
        if (c.step == step) return c;
    return smtptable[0];
}

bool replyok(smtpstep step, const char* line) { return line && line[0] == smtpof(step).accept; }

void senttext(smtpstep step, const char* arg, char (&out)[cmdtextsize]) {
    // The formats come from the table above, never from outside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(out, sizeof out, smtpof(step).sent, arg ? arg : "");
#pragma GCC diagnostic pop
}

bool smtpmore(std::string_view line) { return line.size() >= 4 && line[3] == '-'; }

bool smtpfinal(std::string_view line) { return !line.empty() && line[0] == '5'; }

int finishsecs(int sockdelay) {
    if (sockdelay == 0) return 0;
    return sockdelay > finishwait ? sockdelay : finishwait;
}

bool needsdot(std::string_view line) { return !line.empty() && line.front() == '.'; }

