// SPDX-License-Identifier: MIT
// The pseudo-terminal runner: a child program on the slave side of a pty, its output fed into a
// libvterm screen that the tests read back cell by cell.
#include "ptyterm.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testclock.h"

namespace {

constexpr int readchunk = 65536;    // one read from the master: a full screen redraw at once
constexpr int sendlimitms = 10000;  // a program that reads no input for this long has hung
constexpr int termgracems = 500;    // time a child gets after SIGTERM before SIGKILL
constexpr const char* cleanpath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr long nobody = 65534;  // uid and gid of nobody:nogroup on Debian

void pututf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Number of characters (code points) in UTF-8 text: each stands in one cell.
int cellcount(std::string_view s) {
    return static_cast<int>(std::count_if(
        s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// ANSI colour order (1 red, 4 blue) to PC order (1 blue, 4 red): bits 0 and 2 swap.
int pccolour(int ansi) { return (ansi & 8) | ((ansi & 1) << 2) | (ansi & 2) | ((ansi & 4) >> 2); }

// A cell colour as a PC index 0-15; dflt for the terminal's default; -1 for anything else.
int cellcolour(const VTermColor& c, bool isfg, int dflt) {
    if (isfg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return dflt;
    if (!VTERM_COLOR_IS_INDEXED(&c) || c.indexed.idx > 15) return -1;
    return pccolour(c.indexed.idx);
}

void setenvvar(std::vector<std::string>& env, const std::string& kv) {
    auto name = kv.substr(0, kv.find('='));
    for (auto& e : env)
        if (e.compare(0, name.size() + 1, name + "=") == 0) {
            e = kv;
            return;
        }
    env.push_back(kv);
}

std::vector<std::string> childenv(const termopts& o) {
    const char* home = std::getenv("HOME");
    std::vector<std::string> env = {
        std::string("PATH=") + cleanpath,
        std::string("HOME=") + (o.unpriv || !home ? "/tmp" : home),
        "TERM=xterm-256color",
        "LC_ALL=C.UTF-8",
        "ESCDELAY=25",
    };
    for (const auto& kv : o.env) setenvvar(env, kv);
    return env;
}

std::vector<std::string> childargv(const termopts& o) {
    std::vector<std::string> argv;
    argv.push_back(o.prog.find('/') == std::string::npos ? binpath(o.prog) : o.prog);
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    return argv;
}

std::vector<char*> cptrs(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Gives up root for nobody:nogroup with no other groups, as setpriv --reuid --regid
// --clear-groups does. Raw system calls: in the child of a threaded process only these are safe.
bool becomenobody() {
    return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, nobody, nobody, nobody) == 0 &&
           syscall(SYS_setresuid, nobody, nobody, nobody) == 0;
}

// In the child after fork: only async-signal-safe calls from here on.
[[noreturn]] void startchild(int slave, const char* cwd, bool unpriv, char* const* argv, char* const* envp) {
    if (login_tty(slave) != 0) _exit(125);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    close_range(3, ~0U, 0);
    if (cwd && chdir(cwd) != 0) _exit(126);
    if (unpriv) {
        // The program is opened while still root and started from that descriptor, so that it
        // runs even when a directory above the build (a home of mode 0700) is closed to nobody.
        int fd = open(argv[0], O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && becomenobody()) fexecve(fd, argv, envp);
    } else {
        execve(argv[0], argv, envp);
    }
    static const char msg[] = "exec failed\r\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
}

int decodestatus(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// What the runner keeps beside the screen; termrun::impl is this under the private name.
struct termstate {
    VTerm* vt = nullptr;
    VTermScreen* vs = nullptr;
    int master = -1;
    int slave = -1;  // kept open to read the terminal modes the program left behind
    int pidfd = -1;  // readable once the child has ended
    int rows = 25;
    int cols = 80;
    bool altscreen = false;
    bool cursorvisible = true;
    bool reaped = false;
    int status = -1;
};

int onprop(VTermProp prop, VTermValue* val, void* user) {
    auto* p = static_cast<termstate*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) p->altscreen = val->boolean != 0;
    else if (prop == VTERM_PROP_CURSORVISIBLE) p->cursorvisible = val->boolean != 0;
    return 1;
}

const VTermScreenCallbacks screencbs = {
    nullptr, nullptr, nullptr, onprop, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

struct termrun::impl : termstate {};

termrun::termrun(const termopts& o) : p_(std::make_unique<impl>()) {
    p_->rows = o.rows;
    p_->cols = o.cols;
    p_->vt = vterm_new(o.rows, o.cols);
    vterm_set_utf8(p_->vt, 1);
    p_->vs = vterm_obtain_screen(p_->vt);
    vterm_screen_enable_altscreen(p_->vs, 1);
    vterm_screen_set_callbacks(p_->vs, &screencbs, p_.get());
    vterm_screen_reset(p_->vs, 1);

    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(o.rows);
    ws.ws_col = static_cast<unsigned short>(o.cols);
    if (openpty(&p_->master, &p_->slave, nullptr, nullptr, &ws) != 0) {
        ADD_FAILURE() << "no pseudo-terminal for " << o.prog << ": " << std::strerror(errno);
        return;
    }
    fcntl(p_->master, F_SETFD, FD_CLOEXEC);
    fcntl(p_->slave, F_SETFD, FD_CLOEXEC);
    fcntl(p_->master, F_SETFL, fcntl(p_->master, F_GETFL) | O_NONBLOCK);

    auto argv = childargv(o);
    auto env = childenv(o);
    auto argp = cptrs(argv);
    auto envp = cptrs(env);
    const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();

    pid_ = fork();
    if (pid_ == 0) startchild(p_->slave, cwd, o.unpriv, argp.data(), envp.data());
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << o.prog << ": " << std::strerror(errno);
        return;
    }
    p_->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

termrun::~termrun() {
    if (pid_ > 0 && !p_->reaped) {
        kill(pid_, SIGTERM);
        if (waitexit(termgracems) < 0) {
            kill(pid_, SIGKILL);
            int st = 0;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
        }
    }
    for (int fd : {p_->master, p_->slave, p_->pidfd})
        if (fd >= 0) close(fd);
    if (p_->vt) vterm_free(p_->vt);
}

// Feeds what the master has ready into the screen; true if anything was read.
static bool drainmaster(termstate* p, std::string& raw) {
    bool any = false;
    static thread_local char buf[readchunk];
    for (;;) {
        ssize_t n = read(p->master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        raw.append(buf, static_cast<size_t>(n));
        vterm_input_write(p->vt, buf, static_cast<size_t>(n));
        // Answers to the program's terminal queries (cursor position, device attributes).
        char reply[256];
        size_t r;
        while ((r = vterm_output_read(p->vt, reply, sizeof reply)) > 0) (void)!write(p->master, reply, r);
    }
    return any;
}

void termrun::pump(int ms) {
    if (p_->master < 0) return;
    pollfd pf{p_->master, POLLIN, 0};
    int n = poll(&pf, 1, ms);
    if (n > 0 && (pf.revents & POLLIN)) drainmaster(p_.get(), raw_);
}

static bool onscreen(termrun& t, std::string_view text) { return t.screen().find(text) != std::string::npos; }

bool termrun::waitfor(int ms, const std::function<bool()>& done) {
    auto end = after(ms);
    for (;;) {
        pump(0);
        if (done()) return true;
        int left = msleft(end);
        if (left == 0) return false;
        pump(left);
    }
}

bool termrun::waittext(std::string_view text, int ms) {
    return waitfor(ms, [&] { return onscreen(*this, text); });
}

bool termrun::waitat(int r, int c, std::string_view want, int ms) {
    int n = cellcount(want);
    return waitfor(ms, [&] { return text(r, c, n) == want; });
}

bool termrun::waitgone(std::string_view want, int ms) {
    return waitfor(ms, [&] { return !onscreen(*this, want); });
}

std::string termrun::text(int r, int c, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        VTermScreenCell cell{};
        VTermPos pos{r, c + i};
        if (r < 0 || r >= p_->rows || c + i < 0 || c + i >= p_->cols ||
            !vterm_screen_get_cell(p_->vs, pos, &cell) || cell.chars[0] == 0 ||
            cell.chars[0] == static_cast<uint32_t>(-1)) {
            out += ' ';
            continue;
        }
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k) pututf8(out, cell.chars[k]);
    }
    return out;
}

std::string termrun::row(int r) { return text(r, 0, p_->cols); }

std::string termrun::screen() {
    std::string out;
    for (int r = 0; r < p_->rows; ++r) {
        if (r) out += '\n';
        out += row(r);
    }
    return out;
}

int termrun::attr(int r, int c) {
    pump(0);
    VTermScreenCell cell{};
    if (!vterm_screen_get_cell(p_->vs, VTermPos{r, c}, &cell)) return -1;
    int fg = cellcolour(cell.fg, true, 7);
    int bg = cellcolour(cell.bg, false, 0);
    if (fg < 0 || bg < 0) return -1;
    if (cell.attrs.bold && fg < 8) fg += 8;
    if (cell.attrs.reverse) std::swap(fg, bg);
    return bg << 4 | fg;
}

static std::uint32_t rgbof(VTermScreen* vs, VTermColor c) {
    vterm_screen_convert_color_to_rgb(vs, &c);
    return std::uint32_t{c.rgb.red} << 16 | std::uint32_t{c.rgb.green} << 8 | c.rgb.blue;
}

termrun::cellview termrun::cell(int r, int c) {
    cellview v;
    VTermScreenCell cell{};
    if (r < 0 || r >= p_->rows || c < 0 || c >= p_->cols) return v;
    v.attr = attr(r, c);
    if (!vterm_screen_get_cell(p_->vs, VTermPos{r, c}, &cell)) return v;
    if (cell.chars[0] != 0 && cell.chars[0] != static_cast<uint32_t>(-1))
        v.glyph = static_cast<char32_t>(cell.chars[0]);
    v.fg = rgbof(p_->vs, cell.fg);
    v.bg = rgbof(p_->vs, cell.bg);
    if (cell.attrs.reverse) std::swap(v.fg, v.bg);
    return v;
}

int termrun::rows() const { return p_->rows; }

int termrun::cols() const { return p_->cols; }

void termrun::send(std::string_view bytes) {
    auto end = after(sendlimitms);
    while (!bytes.empty() && p_->master >= 0) {
        ssize_t n = write(p_->master, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        int left = msleft(end);
        if (left == 0) return;
        // Keep reading while waiting for room, so that a program blocked on output cannot
        // deadlock with us.
        pollfd pf{p_->master, POLLIN | POLLOUT, 0};
        if (poll(&pf, 1, left) > 0 && (pf.revents & POLLIN)) drainmaster(p_.get(), raw_);
    }
}

void termrun::settle(int ms) {
    auto end = after(ms);
    for (int left = ms; left > 0; left = msleft(end)) pump(left);
    pump(0);
}

static bool reapnow(termstate* p, int pid) {
    if (p->reaped) return true;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        p->reaped = true;
        p->status = decodestatus(st);
        return true;
    }
    return false;
}

int termrun::waitexit(int ms) {
    if (pid_ <= 0) return -1;
    auto end = after(ms);
    while (!reapnow(p_.get(), pid_)) {
        int left = msleft(end);
        if (left == 0) return -1;
        // Sleep on the program's output and its end together; without a pidfd, in short steps.
        pollfd pf[2] = {{p_->master, POLLIN, 0}, {p_->pidfd, POLLIN, 0}};
        int waitms = p_->pidfd >= 0 ? left : std::min(left, 20);
        if (poll(pf, 2, waitms) > 0 && (pf[0].revents & POLLIN)) drainmaster(p_.get(), raw_);
    }
    drainmaster(p_.get(), raw_);
    return p_->status;
}

bool termrun::running() {
    if (pid_ <= 0) return false;
    return !reapnow(p_.get(), pid_);
}

bool termrun::termrestored() {
    drainmaster(p_.get(), raw_);
    termios t{};
    if (p_->slave < 0 || tcgetattr(p_->slave, &t) != 0) return false;
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && !p_->altscreen && p_->cursorvisible;
}

std::string binpath(std::string_view prog) { return std::string(QM_BIN_DIR) + "/" + std::string(prog); }
