// SPDX-License-Identifier: MIT
#include "runlog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fdhold.h"
#include "plainface.h"
#include "runstate.h"
#include "safetext.h"
#include "sysio.h"

namespace {

constexpr char syslogsocket[] = "/dev/log";  // the system's socket, where LOG names none
constexpr int mailfacility = 2 << 3;         // LOG_MAIL
constexpr int sevfailed = 3;                 // LOG_ERR: a failure's line
constexpr int sevwarning = 4;                // LOG_WARNING: the end of a run that failed
constexpr int sevinfo = 6;                   // LOG_INFO: the end of a run that did its job
constexpr std::size_t stampmax = 16;         // "Mmm dd hh:mm:ss" and its NUL
constexpr std::string_view cut = "...";

static_assert(optsockmax == sizeof(sockaddr_un::sun_path), "LOG's PATH fits a socket's address");

// The log of the run, from logbegin on.
struct runlog {
    const char* tag = "mailget";
    bool on = false;
    bool ended = false;  // the run's line has gone
    bool gone = false;   // the socket failed: nothing more is tried
    bool warned = false;
    char path[optsockmax] = "";  // the socket; "" the system's
    fdhold fd;                   // connected once the first line goes
};

runlog rl;

const char* socketpath() { return rl.path[0] ? rl.path : syslogsocket; }

// The one warning about a socket that cannot take the log, in the plain-text face only: in the
// window face a line on standard error would land in the screen.
void warnonce(int err) {
    if (rl.warned) return;
    rl.warned = true;
    if (!frameplain()) return;
    plainsay({"the run's log cannot go to syslog at ", socketpath(),
              std::string(": ") + std::strerror(err) + "."});
}

// The socket, connected at the first line: false (and the warning) when there is none to reach.
bool opened() {
    if (rl.fd.ok()) return true;
    if (rl.gone) return false;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, socketpath(), std::strlen(socketpath()));
    fdhold fd(syssocket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.ok() || sysconnect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        rl.gone = true;
        warnonce(errno);
        return false;
    }
    rl.fd = std::move(fd);
    return true;
}

// "Mmm dd hh:mm:ss" in local time, as RFC 3164 has it (the day's first digit a space).
std::string stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    char text[stampmax] = "";
    if (localtime_r(&now, &tm)) std::strftime(text, sizeof text, "%b %e %H:%M:%S", &tm);
    return text;
}

// One line to the socket, never waited for: one the socket cannot take now is lost. ours goes as
// it stands, outside escaped after it; a line too long loses the end of outside.
void logsend(int severity, std::string_view ours, std::string_view outside) {
    if (!opened()) return;
    std::string line = "<" + std::to_string(mailfacility | severity) + ">" + stamp() + " " + rl.tag + "[" +
                       std::to_string(::getpid()) + "]: " + std::string(ours);
    std::string text;
    safetext(text, outside, textset::utf8);
    if (line.size() + text.size() > logdatamax) {
        // Each byte cut takes one byte of the escaped text at least, but a sequence cut in two
        // leaves bytes that are escaped alone: cut again until it fits.
        const std::size_t keep = logdatamax - std::min(logdatamax, line.size() + cut.size());
        std::string_view raw = outside;
        while (text.size() > keep) {
            raw = raw.substr(0, raw.size() - std::min(raw.size(), text.size() - keep));
            text.clear();
            safetext(text, raw, textset::utf8);
        }
        text += cut;
    }
    line += text;
    if (syssend(rl.fd.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) warnonce(errno);
}

// logsend when the log is on, errno as it was.
void sendline(int severity, std::string_view ours, std::string_view outside) {
    if (!rl.on) return;
    const int saved = errno;  // the alert's own errno stays for what shows it after the log
    logsend(severity, ours, outside);
    errno = saved;
}

}  // namespace

void logbegin(netprog prog, bool wanted) {
    rl.tag = prog == netprog::get ? "mailget" : "mailput";
    rl.on = wanted;
}

void logsettings(const mailopt& o) {
    if (!o.has(optkey::log)) return;
    if (o.syslog) rl.on = true;
    std::memcpy(rl.path, o.logsocket, sizeof rl.path);
}

void logfailure(std::string_view text) { sendline(sevfailed, "failure: ", text); }

void logend(int code, std::string_view words, std::string_view host) {
    if (rl.ended) return;
    rl.ended = true;
    std::string ours =
        "end exit=" + std::to_string(code) + " why=\"" + std::string(words) + "\" " + runtallies();
    if (!host.empty()) ours += " host=";
    sendline(code == 0 ? sevinfo : sevwarning, ours, host);
}
