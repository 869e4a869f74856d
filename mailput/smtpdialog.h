// SPDX-License-Identifier: MIT
// What the delivery run says to the SMTP server and how it judges a reply: the commands, the
// first character that accepts each reply, and the texts shown when a reply is refused.
#pragma once

#include <cstddef>
#include <string_view>

#include "mailopt.h"

// The steps of the dialogue that wait for a reply; bdat and bdatlast send a chunk of the message
// (RFC 3030), bdatlast its last.
enum class smtpstep {
    greeting,
    hello,
    sender,
    recipient,
    data,
    finish,
    reset,
    ehlo,
    starttls,
    bdat,
    bdatlast,
    quit  // pipelined: its reply "221" tells that the replies before it were theirs
};

// What follows a refused reply.
enum class smtprefusal {
    stop,      // the run stops at once: no QUIT, no end report
    close,     // the closing sequence; the file (if any) stays in the queue
    giveback,  // the file is returned as ".POP" when the refusal is for good, else kept; then
               // RSET ends the transaction and the next file follows
};

// A text with the step's argument between its two halves ("MAIL FROM:<" and ">"); a step
// without an argument has all of its text in the first half.
struct argtext {
    const char* before;
    const char* after;
};

struct smtpcmd {
    smtpstep step;
    argtext command;       // what is sent; before is null for a step that sends nothing
    char accept;           // the first character of an accepting reply
    argtext sent;          // the sent text in the protocol error window
    const char* expected;  // the sample of an accepting reply shown with it
    smtprefusal then;      // what follows a refused reply
};

constexpr std::size_t cmdtextsize = 256;  // the sent text of the window: at most 255 characters

// The table entry of a step.
const smtpcmd& smtpof(smtpstep step);

// True when the reply line accepts the step: only its first character counts, an empty line
// refuses; STARTTLS is accepted by "220" alone, the one reply after which the handshake follows,
// and QUIT by "221" alone, which no other command of the dialogue is answered with.
bool replyok(smtpstep step, const char* line);

// The sent text of the step's protocol error window, with its argument (may be null).
void senttext(smtpstep step, const char* arg, char (&out)[cmdtextsize]);

// The command of the step, with its argument (may be null), as sendline takes it: "%s%s%s" with
// the three parts.
struct cmdparts {
    const char* before;
    const char* arg;
    const char* after;
};
[[nodiscard]] cmdparts cmdof(smtpstep step, const char* arg);

// True when the reply line is followed by another line of the same reply: its fourth character
// is "-" ("250-..." up to the last line, "250 ...").
[[nodiscard]] bool smtpmore(std::string_view line);

// True when a line of an EHLO reply ("250-STARTTLS", "250 STARTTLS") names the extension keyword,
// in any case; the greeting line (the first) names the server and is not one.
[[nodiscard]] bool ehlooffers(std::string_view line, std::string_view keyword);

// True when a refusal is for good (a reply beginning with "5"); any other refusal may pass.
[[nodiscard]] bool smtpfinal(std::string_view line);

// Seconds the reply to the "." that ends a message is waited for: servers scan a message before
// they answer, so at least finishwait, or the standard wait when that is longer; 0 (no limit)
// when the standard wait has none.
constexpr int finishwait = 300;
[[nodiscard]] int finishsecs(int sockdelay);

// True when a message line needs one more "." in front: it begins with a period.
bool needsdot(std::string_view line);

// A BDAT chunk at most: the message goes out of one buffer of this size, so that memory stays
// flat whatever its size; as large as one read from the file.
constexpr std::size_t chunkmax = 64 * 1024;

// True when the session greets with EHLO: whenever TLS is in use (STARTTLS and AUTH need it,
// whatever SMTP.EHLO says), and in the clear when SMTP.EHLO = on is given; else HELO.
[[nodiscard]] bool ehlowanted(const mailopt& o, tlsmode tls);

// What the transactions use of what the EHLO reply offered.
struct smtpexts {
    bool pipelining = false;  // commands sent in groups (RFC 2920)
    bool chunking = false;    // the message as BDAT chunks (RFC 3030), only with pipelining
};

// The extensions used: PIPELINING when offered and SMTP.PIPELINING is not off, CHUNKING when
// offered as well.
[[nodiscard]] smtpexts smtpuse(const mailopt& o, bool pipelining, bool chunking);

// True when the reply to step is judged in a transaction whose recipient was refused: the
// replies to its DATA, "." and BDAT are read and not judged (the server refuses them for want
// of a recipient, or takes a message for no one); the RSET after them is judged.
[[nodiscard]] bool judgedunaddressed(smtpstep step);

// True for the reply that ends a message's data ("." or BDAT LAST): only its 2xx delivers.
[[nodiscard]] bool endsdata(smtpstep step);
