// SPDX-License-Identifier: MIT
// Runs a real program in a pseudo-terminal and reads its screen through libvterm.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace keys {
inline constexpr std::string_view enter = "\r";
inline constexpr std::string_view esc = "\x1b";
inline constexpr std::string_view tab = "\t";
inline constexpr std::string_view backtab = "\x1b[Z";
inline constexpr std::string_view up = "\x1b[A";
inline constexpr std::string_view down = "\x1b[B";
inline constexpr std::string_view right = "\x1b[C";
inline constexpr std::string_view left = "\x1b[D";
inline constexpr std::string_view f1 = "\x1bOP";
inline constexpr std::string_view backspace = "\x7f";
inline constexpr std::string_view ctrlc = "\x03";
}  // namespace keys

struct termopts {
    std::string prog;  // a program name in the build's bin directory, or a path
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=VALUE, added to a clean environment (PATH, HOME,
                                   // TERM=xterm-256color, LC_ALL=C.UTF-8, ESCDELAY=25)
    std::string cwd;               // empty: the test's own
    int rows = 25;
    int cols = 80;
    bool unpriv = false;  // run as uid/gid 65534 with no other groups (as setpriv
                          // --reuid=65534 --regid=65534 --clear-groups)
};

class termrun {
public:
    explicit termrun(const termopts& o);
    ~termrun();  // ends the program by its pid if it still runs
    termrun(const termrun&) = delete;
    termrun& operator=(const termrun&) = delete;

    // Waits until text stands anywhere on the screen (or at row, col); false after ms.
    bool waittext(std::string_view text, int ms = 5000);
    bool waitat(int row, int col, std::string_view text, int ms = 5000);
    // Waits until text is no longer on the screen.
    bool waitgone(std::string_view text, int ms = 5000);

    std::string row(int r);                 // the whole row, trailing blanks kept
    std::string text(int r, int c, int n);  // n cells from r, c
    std::string screen();                   // every row, joined with "\n", for failure messages

    // The colours of a cell as a PC attribute byte: background << 4 | foreground, each 0-15 in PC
    // order (1 blue, 2 green, 4 red, ...); a bold foreground of 0-7 counts as bright (+8).
    int attr(int r, int c);

    // One cell as it is drawn: its first code point (U+0020 for an empty cell or one outside the
    // screen), its colours as attr gives them (-1 when they are not among the 16), and both
    // colours as 0xRRGGBB in libvterm's palette, reverse video applied.
    struct cellview {
        char32_t glyph = U' ';
        int attr = -1;
        std::uint32_t fg = 0;
        std::uint32_t bg = 0;
    };
    cellview cell(int r, int c);
    int rows() const;
    int cols() const;

    void send(std::string_view bytes);
    // Reads what the program wrote for ms milliseconds.
    void settle(int ms = 150);

    // The program's exit code (128 + signal when killed); -1 when it has not ended within ms.
    int waitexit(int ms = 5000);
    bool running();
    int pid() const { return pid_; }

    // After exit: whether the terminal is back in its normal mode (canonical input and echo on,
    // the main screen shown, the cursor visible).
    bool termrestored();

    // Everything the program wrote, as raw bytes.
    const std::string& output() const { return raw_; }

private:
    void pump(int ms);
    // Reads the program's output until done() holds (true) or ms have passed (false).
    bool waitfor(int ms, const std::function<bool()>& done);
    struct impl;
    std::unique_ptr<impl> p_;
    int pid_ = -1;
    std::string raw_;
};

// The path of a built program.
std::string binpath(std::string_view prog);
