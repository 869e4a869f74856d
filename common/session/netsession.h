// SPDX-License-Identifier: MIT
// The network line session: the one TCP connection of a run, used as a channel of text lines.
//
// The run holds one netsess and passes it first to every call. The session never draws, reads a
// key or ends the program: where something should be shown it tells the frame through its hook,
// and where an operation fails it returns what happened, keeping its own text of the failure
// (neterror) apart from anything the server sent; the caller decides what the user sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "linebuf.h"
#include "mailopt.h"
#include "resolver.h"
#include "stackcfg.h"
#include "tlsconn.h"
#include "transport.h"

constexpr std::size_t linemax = rlinemax;          // the longest line recvline delivers whole
constexpr std::size_t linebufsize = rlinemax + 2;  // the caller's buffer for recvline
constexpr std::size_t sendlinemax = 2048;          // the longest formatted line sendline sends
constexpr std::size_t replymax = 64 * 1024;        // a reply longer than this is refused as too long
constexpr int drainmax = 30;                       // seconds the close after QUIT is waited for at most
                                                   // when the standard wait has no limit
constexpr std::size_t squeuesize = 4096;           // the send queue of the connection: a pipelined
                                                   // fetch's commands not yet answered fit in it
constexpr std::size_t errtextmax = 80;             // the error text is a short line

// What the session has to tell the user about; the frame gives each its words.
enum class netevent {
    opening,      // a host is being looked up and a connection opened
    closing,      // QUIT goes out and the connection closes
    interrupted,  // the break key cancelled a name lookup
    unreachable,  // the network reported the destination unreachable; detail: the error text
    overrun,      // a formatted line was too long to send, and nothing was sent
    tlsstart,     // a TLS handshake begins
    badsetting,   // a line of WATTCP.CFG (or a file it includes) was passed over; detail: its
                  // file and line number as "path:number"
};

// The frame's hook; null: nothing is shown.
struct netui {
    void (*event)(netevent ev, const char* detail);
};

// How a wait came out. netstatus keeps the same as 0, 1 or -1.
enum class netres {
    ok,       // what was waited for came: established, a line or a reply ready, closed
    closed,   // the connection is gone (1)
    failed,   // the attempt failed or the time ran out (-1); the error text says which
    toolong,  // a reply went on past replymax bytes (netstatus 0: the connection is fine)
};

// How the start of the stack came out.
enum class netstartres {
    ok,       // ready
    nostack,  // the name resolver cannot start: the stack cannot start
    notrace,  // the protocol trace is on and its file cannot be created
};

// How netopen came out.
enum class netopenres {
    started,     // an attempt is under way; waitopen finishes it
    unresolved,  // no address for the host (also when the break key cancelled the lookup)
    cannot,      // no attempt could even be started
};

enum class connstate {
    none,     // no connection yet
    opening,  // netopen started an attempt; waitopen finishes it
    open,     // established
    gone,     // failed, reset, or closed by waitclose
};

// The connection: its socket, the addresses it tries, what has come in and how it failed;
// netopen starts it afresh.
struct netconn {
    connstate state = connstate::none;
    int fd = -1;
    hostaddrs addrs{};
    std::size_t next = 0;  // the next address of addrs to try
    int attempterr = 0;    // the attempt under way has already failed with this errno
    linebuf rb{};
    bool eof = false;       // the other side has closed its half
    bool readgone = false;  // reset or broken: nothing more comes in
    bool timedout = false;  // sendtext gave up; the next wait fails
    bool quickack = false;  // every read acknowledged at once (netquickack)
    char err[errtextmax] = "";
    int syserr = 0;              // the system's errno behind err (a refused connection), 0 if none
    std::int16_t last = 0;       // netstatus: the most recent wait's result
    std::uint16_t port = 0;      // the port netopen connected to
    char host[tlshostmax] = "";  // the host as typed, without its port: whom TLS must reach
};

// The send queue: what is to go out, and the end of what we send.
struct netqueue {
    char data[squeuesize]{};
    std::size_t len = 0;
    bool gone = false;       // a send failed: nothing more goes out
    bool finwanted = false;  // netclose asked for FIN once the queue is out
    bool finsent = false;
};

// Where the dialogue stands with its replies, as far as the session keeps it.
struct netreply {
    bool cut = false;         // a reply was given up as too long, or the replies went out of step
                              // with the commands: the line after it is no reply
    bool quitqueued = false;  // netquitahead has queued QUIT
    bool quit = false;        // quitsent
    bool quitok = false;      // quitanswered
};

// The session: the stack's settings, MAILOPT.CFG, the hook, and the connection with its send
// queue, its transport and the reply state. It stays where it was made (the transport's TLS
// session is held by its address).
struct netsess {
    netui ui{};
    stackcfg cfg{};
    mailopt opt{};
    netconn conn{};
    netqueue sq{};
    nettransport tp{};
    netreply rs{};
};

void netsetui(netsess& s, const netui& ui);

// Reads WATTCP.CFG (sockdelay, name servers, lookup limit, protocol trace) and opens the trace.
[[nodiscard]] netstartres netstart(netsess& s);

// The stack's standard wait in seconds (0: no limit).
int sockdelay(const netsess& s);

// Resolves host (a dotted address, a name, optionally ":PORT" at its end) and starts a TCP
// connection to it, on port unless host names its own.
[[nodiscard]] netopenres netopen(netsess& s, const char* host, std::uint16_t port);

// ok established; failed (the error text says why, or "Open timed out").
[[nodiscard]] netres waitopen(netsess& s, int secs);

// Sends what is queued, then ok when a complete line is ready; closed when the connection is
// gone; failed when the time runs out ("Connection timed out", and an orderly close begins). ok
// also when more than 511 characters without a line end stand in the buffer: recvline then
// delivers 511 of them as a piece that does not end its line.
[[nodiscard]] netres waitline(netsess& s, int secs);

// Discards input until the connection is closed: ok closed; failed timed out (and reset).
netres waitclose(netsess& s, int secs);

// The next line, without its line end, into buf (linebufsize bytes); its length. With ended
// given, it is set false for a piece of a longer line that goes on in the next call.
std::size_t recvline(netsess& s, char* buf, bool* ended = nullptr);

// The same line left where it stands in the receive buffer, without a copy: valid until the next
// wait or read of the session. For a caller that passes lines on without keeping them.
std::string_view recvview(netsess& s, bool* ended = nullptr);

// In a message body, at the start of a line: the whole lines that stand in the receive buffer up
// to the first that begins with a period or has not ended, their CR LF kept, left where they
// stand (valid until the next wait or read). What a message stores of them is what came, so they
// can be passed on in one piece; empty when the next line is not such a line, and always while
// the trace is on, which shows each line as recvline or recvview takes it.
std::string_view recvrun(netsess& s);

// Tells whether a reply line is followed by more lines of the same reply.
using replymore = bool (*)(std::string_view line);

// Is shown every line of a reply as it is read, the last one among them (of a line too long to
// be delivered whole, its start).
struct replywatch {
    void (*line)(void* ctx, std::string_view text);
    void* ctx;
};

// Waits for one reply and reads it into buf (linebufsize bytes), all of it against one deadline
// set now. A reply line longer than recvline delivers whole is judged by its start: the rest of
// it is passed over, so that it is never taken for the reply to the next command. With more
// given, further lines are read while it says the last one goes on; buf then holds the last.
[[nodiscard]] netres waitreply(netsess& s, int secs, char* buf, replymore more = nullptr);
// The same, with every line shown to watch.
[[nodiscard]] netres waitreply(netsess& s, int secs, char* buf, replymore more, replywatch watch);
// The same for a listing whose bound grows with what it lists: toolong past most bytes instead of
// replymax (line ends left out).
[[nodiscard]] netres waitreply(netsess& s, int secs, char* buf, replymore more, replywatch watch,
                               std::size_t most);

// The TLS mode of the connection netopen made for proto: MAILOPT.CFG's key, or the port's.
[[nodiscard]] tlsmode nettlsmode(const netsess& s, mailproto proto);

// Starts TLS on the open connection (netevent::tlsstart first) and completes the handshake
// within sockdelay, the server checked as MAILOPT.CFG says for proto (TLS.CAFILE or the system's
// store, or the protocol's FINGERPRINT alone). From then on every read and send goes through TLS.
// Bytes that came in the clear and were not read yet are never taken into the session: if there
// are any, the handshake fails. ok when the session is through; failed when it is not (the error
// text is one of the TLS failure texts and the connection has been reset); closed when there was
// no connection to begin with. The trace holds the reason, version, cipher and certificate.
[[nodiscard]] netres nettls(netsess& s, mailproto proto);

// True while the connection runs over TLS.
bool netsecure(const netsess& s);

// Reads, without waiting, what the connection holds now, after what the previous line's end still
// owes (the LF or NUL after its CR). True when a byte stands there that no command asked for; buf
// (linebufsize bytes) then holds what of its first line has arrived, NUL-terminated, and the rest
// stays unread. For a dialogue that has every reply it asked for: anything more is a reply too
// many, and the server's replies can no longer be matched to our commands. The close of the
// connection is no byte.
[[nodiscard]] bool netunasked(netsess& s, char* buf);

// Reads, without waiting, what the connection holds now; true when a line (or a piece of a long
// one) stands ready, so that a wait for it would not sleep. Nothing is taken. For a dialogue that
// reads its replies as they arrive while it goes on sending.
[[nodiscard]] bool netlineready(netsess& s);

// The replies have gone out of step with the commands (a message that ended early, whose rest is
// still to come): from now on QUIT's reply is never taken as answered, as after a reply too long.
void netoutofstep(netsess& s);

// Switches the receiving of lines to a message body, where only CR LF ends a line (on), or back
// to replies (off).
void netbody(netsess& s, bool on);

// The port of the connection netopen made (the default it was given, or the host's own).
std::uint16_t netport(const netsess& s);

// Formats as printf and sends the result with CR LF; 0 and nothing sent when it would be longer
// than 2048 characters (netevent::overrun).
int sendline(netsess& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Queues text followed by CR LF; its length.
int sendtext(netsess& s, std::string_view text);

// Queues a SASL response as a line of its own, followed by CR LF: LOGIN's name and password, a
// response after a challenge. The trace shows "********" for it. Its length.
int sendsecret(netsess& s, std::string_view text);

// Queues text as it stands, without a line end: the pieces of one long line. Its length.
int sendpart(netsess& s, std::string_view text);

// True while what is queued can still go out: the connection is open and no send has failed
// or run out of time. A long message need not be read further once this is false.
bool netsending(const netsess& s);

// From now on every read of the connection is acknowledged at once, not after the kernel's
// delayed-ACK pause. For a client that reads a run of replies without sending between them: a
// server that holds a small reply until the one before it is acknowledged (Nagle) would wait out
// that pause, up to 40 ms, again and again. netopen ends it.
void netquickack(netsess& s);

// Sends what is queued as far as the connection takes it now, without waiting; the next wait
// sends the rest. Lets a caller do its own work while the server is busy with a command.
void netpush(netsess& s);

// The session's own text of how the connection failed ("" when none).
const char* neterror(const netsess& s);

// The system's error number behind the error text, or behind a netopen that could start no
// attempt (ECONNREFUSED, ENETUNREACH, ...); 0 when the session's own words are all there is.
int netsyserr(const netsess& s);

// Begins an orderly close: what is queued goes out, then FIN.
void netclose(netsess& s);

// Tells whether a reply line accepts its command, by the dialogue's own rule; the line's text is
// NUL-terminated behind its end.
using replyaccept = bool (*)(std::string_view line);

// netevent::closing, QUIT, the first line after it read as its reply and judged by accepted
// (quitanswered), netclose, waitclose; all of it within sockdelay, or drainmax without limit.
void netquit(netsess& s, replyaccept accepted);

// netevent::closing and QUIT queued behind the commands sent before it, without waiting, for a
// dialogue that still reads the replies to those; netquit then sends no second QUIT. QUIT counts
// as sent (quitsent) only once netquit has run.
void netquitahead(netsess& s);

// Resets an open connection and closes the trace; the frame runs it at every exit.
void netstop(netsess& s);

// The result of the most recent wait (0, 1, -1), as the end report judges it.
std::int16_t netstatus(const netsess& s);

// True once netquit has sent QUIT.
bool quitsent(const netsess& s);

// True once the reply to QUIT has come and netquit's rule accepted it: the server has ended the
// session in order (a POP3 server has removed what DELE marked). Never after a reply too long to
// be one, behind which the next line cannot be known to be a reply.
bool quitanswered(const netsess& s);
