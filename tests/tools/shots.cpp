// SPDX-License-Identifier: MIT
// shots DIR [FONT]: pictures of the three programs' main screens, taken from the real programs run
// in a pseudo-terminal (libvterm reads their screens) and drawn cell by cell in a PC console font
// with the VGA colours. Writes DIR/mailsetup.png (the form, with a field's help line),
// DIR/mailget.png (a fetch held at its second message) and DIR/mailput.png (the protocol error
// window for a refused sender). Exit code 0 when all three are written, 1 otherwise.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "netcfg.h"
#include "picture.h"
#include "popsrv.h"
#include "ptyterm.h"
#include "scriptsrv.h"
#include "smtpsrv.h"
#include "stepgate.h"
#include "tmptree.h"

namespace {

constexpr int screenms = 8000;  // the longest a program may take to show what a picture needs
constexpr int drawnms = 150;    // the rest of a screen's drawing after its last awaited text
constexpr int fetchcount = 5;   // messages in the mailbox of the fetch picture
constexpr int heldmessage = 2;  // the message whose transfer the picture shows
constexpr int smtpport = 2525;  // the alert names the server's port: a fixed one while it is free,
                                // so that the picture stays the same from run to run

enum class shotresult { ok, noscreen, cannotsave, badend };

void say(const std::string& what) { std::fprintf(stderr, "shots: %s\n", what.c_str()); }

// The screen as cells to draw: the 16 PC colours in the VGA palette, any other colour as
// libvterm gives it.
std::vector<paintcell> cellsof(termrun& t) {
    std::vector<paintcell> cells;
    for (int r = 0; r < t.rows(); ++r) {
        for (int c = 0; c < t.cols(); ++c) {
            termrun::cellview v = t.cell(r, c);
            paintcell p;
            p.glyph = v.glyph;
            p.fg = v.attr >= 0 ? vgapalette[v.attr & 0x0F] : v.fg;
            p.bg = v.attr >= 0 ? vgapalette[(v.attr >> 4) & 0x0F] : v.bg;
            cells.push_back(p);
        }
    }
    return cells;
}

[[nodiscard]] shotresult take(termrun& t, const psffont& font, const std::string& path) {
    t.settle(drawnms);
    std::vector<char32_t> missing;
    picture p = paint(cellsof(t), t.rows(), t.cols(), font, missing);
    for (char32_t c : missing) {
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
        say(path + ": the font has no " + name + ", drawn blank");
    }
    if (savepng(path, p) != pngsave::ok) {
        say("cannot write " + path);
        return shotresult::cannotsave;
    }
    return shotresult::ok;
}

// A picture counts only from a run that then ends as it should: with its code (0 for a run that did
// its job).
[[nodiscard]] shotresult ended(termrun& t, shotresult r, const char* prog, int want = 0) {
    int code = t.waitexit(screenms);
    if (code == want || r != shotresult::ok) return r;
    say(std::string(prog) + " ended with code " + std::to_string(code) + "; the screen was:\n" + t.screen());
    return shotresult::badend;
}

[[nodiscard]] bool await(termrun& t, const std::string& text) {
    if (t.waittext(text, screenms)) return true;
    say("\"" + text + "\" never showed; the screen was:\n" + t.screen());
    return false;
}

// The form with sample settings, the help line of the first field shown; left with ESC, so
// that the file stays as it was.
[[nodiscard]] shotresult form(const psffont& font, const std::string& path) {
    tmptree tree;
    cfgfields f;
    f.popacct = "jane@pop.example.org";
    f.poppass = "secret";
    f.popplace = "/home/jane/mail/in";
    f.smtphost = "smtp.example.org";
    f.smtphello = "laptop.example.org";
    f.smtpfiles = "/home/jane/mail/out";
    f.smtpret = "jane@example.org";
    writepopcfg(tree, f);
    termopts o;
    o.prog = "mailsetup";
    o.env = {"POP.CFG=" + tree.path()};
    o.cwd = tree.path();
    termrun t(o);
    if (!await(t, "Path for outgoing msgs")) return shotresult::noscreen;
    t.settle(drawnms);
    t.send(keys::f1);
    if (!await(t, "Enter the internet email address")) return shotresult::noscreen;
    shotresult r = take(t, font, path);
    t.send("q");
    t.send(keys::esc);
    return ended(t, r, "mailsetup");
}

// A POP3 server with fetchcount short messages that holds the reply to the second RETR after
// its first line until the gate opens.
popscript mailbox(stepgate& gate) {
    popscript s;
    s.greeting = "+OK POP3 server ready";
    s.passreply = "+OK";
    s.statreply = "+OK " + std::to_string(fetchcount) + " 2400";
    for (int i = 1; i <= fetchcount; ++i) {
        s.msgs.push_back("From: sam@example.net\r\nSubject: " + std::to_string(i) + "\r\n\r\nHello.\r\n");
        s.retrreplies.push_back("+OK message follows");
    }
    s.beforebody = [&gate](const std::string& cmd) {
        if (cmd == "RETR " + std::to_string(heldmessage)) gate.hold(1, screenms);
    };
    s.linems = screenms;
    return s;
}

[[nodiscard]] shotresult fetch(const psffont& font, const std::string& path) {
    stepgate gate;
    scriptsrv srv(popserve(mailbox(gate)));
    tmptree tree;
    writestack(tree);
    tree.mkdir("in");
    cfgfields f;
    f.popacct = "jane@" + srv.hostport();
    f.poppass = "secret";
    f.popplace = tree.at("in");
    writepopcfg(tree, f);
    termrun t(progopts(tree, "mailget"));
    bool shown = await(
        t, "Retrieving Message " + std::to_string(heldmessage) + " of " + std::to_string(fetchcount) + "...");
    shotresult r = shown ? take(t, font, path) : shotresult::noscreen;
    gate.open(1);
    r = ended(t, r, "mailget");
    (void)srv.done(screenms);
    return r;
}

// An SMTP server that refuses the sender.
smtpscript refusing() {
    smtpscript s;
    s.greeting = "220 smtp.example.org ESMTP";
    s.replies = {{{"HELO", 1}, "250 smtp.example.org"},
                 {{"MAIL", 1}, "553 5.7.1 <jane@example.org>: Sender address rejected"}};
    s.linems = screenms;
    return s;
}

[[nodiscard]] shotresult alert(const psffont& font, const std::string& path) {
    scriptsrv srv(smtpserve(refusing()), false, smtpport);
    if (srv.port() != smtpport)
        say("port " + std::to_string(smtpport) + " is taken; the alert names port " +
            std::to_string(srv.port()));
    tmptree tree;
    cfgfields f;
    f.smtphost = srv.hostport();
    f.smtphello = "laptop.example.org";
    f.smtpfiles = tree.at("out");
    f.smtpret = "jane@example.org";
    writepopcfg(tree, f);
    writestack(tree);
    tree.mkdir("out");
    tree.write("out/A1B2C3D4.SMT", "sam@example.net\nx\nSubject: hello\n\nHello.\n");
    termrun t(progopts(tree, "mailput"));
    shotresult r = await(t, "Instead I recieved") ? take(t, font, path) : shotresult::noscreen;
    t.send(" ");
    r = ended(t, r, "mailput", 76);  // the refused sender: a reply the dialogue cannot use
    (void)srv.done(screenms);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: shots DIR [FONT]\n");
        return 1;
    }
    const std::string dir = argv[1];
    const std::string fontpath = argc == 3 ? argv[2] : vgafont;
    psffont font;
    if (loadpsf(fontpath, font) != fontload::ok) {
        say("cannot read the console font " + fontpath + " (Debian: console-setup-linux)");
        return 1;
    }
    bool ok = form(font, dir + "/mailsetup.png") == shotresult::ok;
    ok = fetch(font, dir + "/mailget.png") == shotresult::ok && ok;
    ok = alert(font, dir + "/mailput.png") == shotresult::ok && ok;
    return ok ? 0 : 1;
}
