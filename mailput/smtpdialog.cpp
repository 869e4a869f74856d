// SPDX-License-Identifier: MIT
// The SMTP command table and the reply rule.
#include "smtpdialog.h"

#include <cstdio>
#include <strings.h>

namespace {

// Holds the dialogue as data: a step's row gives its wire text, the digit that accepts its reply,
// the text for the error window and what a refusal leads to. Command and window texts take their
// argument through the same filter, and replyok narrows the digit rule for two steps. The other
// functions are tests on reply lines and settings that keep no state, so order and timing rest
// with the callers. Rows are found by step, not by position.
constexpr smtpcmd smtptable[] = {
    {smtpstep::greeting,
     {nullptr, ""},
     '2',
     {"Tried to Open Connection", ""},
     "220 SMTP Server Ready",
     smtprefusal::stop},
    {smtpstep::hello,
     {"HELO ", ""},
     '2',
     {"HELO ", ""},
     "250 Hello, Pleased to Meet You.",
     smtprefusal::close},
    {smtpstep::sender, {"MAIL FROM:<", ">"}, '2', {"MAIL FROM: <", ">"}, "250 OK", smtprefusal::close},
    {smtpstep::recipient, {"RCPT TO:<", ">"}, '2', {"MAIL TO: <", ">"}, "250 OK", smtprefusal::giveback},
    {smtpstep::data, {"DATA", ""}, '3', {"DATA", ""}, "354 Start Mail Input", smtprefusal::close},
    {smtpstep::finish, {".", ""}, '2', {".   (mail finish command)", ""}, "250 OK", smtprefusal::close},
    {smtpstep::reset, {"RSET", ""}, '2', {"RSET", ""}, "250 OK", smtprefusal::close},
    {smtpstep::ehlo,
     {"EHLO ", ""},
     '2',
     {"EHLO ", ""},
     "250 Hello, Pleased to Meet You.",
     smtprefusal::close},
    {smtpstep::starttls,
     {"STARTTLS", ""},
     '2',
     {"STARTTLS", ""},
     "220 Ready to start TLS",
     smtprefusal::close},
    {smtpstep::bdat, {"BDAT ", ""}, '2', {"BDAT ", ""}, "250 OK", smtprefusal::close},
    {smtpstep::bdatlast, {"BDAT ", " LAST"}, '2', {"BDAT ", " LAST"}, "250 OK", smtprefusal::close},
    {smtpstep::quit, {"QUIT", ""}, '2', {"QUIT", ""}, "221 Closing Connection", smtprefusal::close},
};

// Steps without an argument take none, whatever the caller passes.
const char* argfor(smtpstep step, const char* arg) {
    // A new step that takes an argument must be named here as well as in the table, or its
    // argument is silently sent as "".
    bool takes = step == smtpstep::hello || step == smtpstep::ehlo || step == smtpstep::sender ||
                 step == smtpstep::recipient || step == smtpstep::bdat || step == smtpstep::bdatlast;
    return takes && arg ? arg : "";
}

}  // namespace

const smtpcmd& smtpof(smtpstep step) {
    for (const smtpcmd& c : smtptable)
        if (c.step == step) return c;
    // Reached only by a step without a row, which then gets the greeting's: no command, and a
    // refusal that stops the run.
    return smtptable[0];
}

bool replyok(smtpstep step, const char* line) {
    if (!line) return false;
    // The table's '2' alone would let "250 OK" start a handshake. A line shorter than three
    // characters compares unequal.
    if (step == smtpstep::starttls) return std::string_view(line).substr(0, 3) == "220";
    if (step == smtpstep::quit) return std::string_view(line).substr(0, 3) == "221";
    return line[0] == smtpof(step).accept;
}

void senttext(smtpstep step, const char* arg, char (&out)[cmdtextsize]) {
    const argtext& t = smtpof(step).sent;
    // A long argument is cut, in the window only: after the 12 characters of "MAIL FROM: <", one
    // of 243 already loses the closing ">".
    std::snprintf(out, sizeof out, "%s%s%s", t.before, argfor(step, arg), t.after);
}

cmdparts cmdof(smtpstep step, const char* arg) {
    const argtext& t = smtpof(step).command;
    // The greeting's null becomes "", since the caller formats it with %s. The parts point into
    // arg, which must outlive their use.
    return {t.before ? t.before : "", argfor(step, arg), t.after};
}

// The size test guards line[3]: a bare "250" ends its reply.
bool smtpmore(std::string_view line) { return line.size() >= 4 && line[3] == '-'; }

bool ehlooffers(std::string_view line, std::string_view keyword) {
    if (line.size() < 4 || (line[3] != '-' && line[3] != ' ')) return false;
    std::string_view rest = line.substr(4);
    std::string_view word = rest.substr(0, rest.find(' '));
    // Equal sizes make this a whole-word match and keep the comparison inside both texts.
    return word.size() == keyword.size() && strncasecmp(word.data(), keyword.data(), word.size()) == 0;
}

bool smtpfinal(std::string_view line) { return !line.empty() && line[0] == '5'; }

int finishsecs(int sockdelay) {
    // Zero is tested first because the maximum below would turn "no limit" into 300 seconds; 60
    // becomes 300, 600 stays.
    if (sockdelay == 0) return 0;
    return sockdelay > finishwait ? sockdelay : finishwait;
}

bool needsdot(std::string_view line) { return !line.empty() && line.front() == '.'; }

bool ehlowanted(const mailopt& o, tlsmode tls) {
    return tls != tlsmode::off || (o.has(optkey::smtpehlo) && o.smtpehlo);
}

smtpexts smtpuse(const mailopt& o, bool pipelining, bool chunking) {
    smtpexts e;
    e.pipelining = pipelining && o.smtppipelining;
    // Built on the result above, not on the offer, so switching pipelining off drops BDAT too.
    e.chunking = e.pipelining && chunking;
    return e;
}

bool judgedunaddressed(smtpstep step) {
    // Steps are excluded by name, so a newly added one is judged by default.
    return step != smtpstep::data && step != smtpstep::finish && step != smtpstep::bdat &&
           step != smtpstep::bdatlast;
}

bool endsdata(smtpstep step) { return step == smtpstep::finish || step == smtpstep::bdatlast; }
