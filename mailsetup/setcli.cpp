// SPDX-License-Identifier: MIT
#include "setcli.h"

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "names.h"
#include "passin.h"
#include "safetext.h"
#include "setupform.h"
#include "setusage.h"
#include "textkit.h"

namespace {

// Runs mailsetup from the command line. setcli first checks every --set through setparse, and only
// then loads the record, reads a password if one is wanted, applies the items, saves and, if
// asked, prints. The items hold views into the argument text, so that text must outlive them.
// setapply ends in setupfinish, the step the form also ends with, so both ways leave the record
// under the same rules.
constexpr std::string_view passfromstdin = "-";  // poppass=- : the password from standard input
constexpr const char* pathprompt = "POP.CFG file           : ";

struct setfield {
    std::string_view name;
    setname id;
    std::size_t size;  // of its array in the record: the value may be one shorter
};

// The 0 for askpass must not reach the length check in setparse, where size - 1 would wrap to a
// huge number; askpass is checked by its letter instead.
constexpr setfield setfields[] = {
    {"popacct", setname::popacct, cfgtextsize},     {"askpass", setname::askpass, 0},
    {"poppass", setname::poppass, cfgpasssize},     {"popplace", setname::popplace, cfgtextsize},
    {"smtphost", setname::smtphost, cfgtextsize},   {"smtphello", setname::smtphello, cfgtextsize},
    {"smtpfiles", setname::smtpfiles, cfgtextsize}, {"smtpret", setname::smtpret, cfgtextsize},
};

const setfield* findfield(std::string_view name) {
    for (const setfield& f : setfields)
        if (f.name == name) return &f;
    return nullptr;
}

// Null for askpass and poppass: setapply relies on it to pass over poppass, whose item holds only
// "-" and not the password.
char* textfield(config& cfg, setname n) {
    switch (n) {
    case setname::popacct: return cfg.popacct;
    case setname::popplace: return cfg.popplace;
    case setname::smtphost: return cfg.smtphost;
    case setname::smtphello: return cfg.smtphello;
    case setname::smtpfiles: return cfg.smtpfiles;
    case setname::smtpret: return cfg.smtpret;
    case setname::askpass:
    case setname::poppass: break;
    }
    return nullptr;
}

// Text with every byte that is not printable in the locale's encoding, and the backslash,
// written as \xNN (safetext.h): the record holds the mail client's single-byte text, which may
// hold any byte.
void putsafe(std::FILE* f, std::string_view text) {
    std::string out;
    // Worked out at the first call and kept for the rest of the run.
    static const textset set = localeset();
    safetext(out, text, set);
    std::fwrite(out.data(), 1, out.size(), f);
}

void showline(std::FILE* f, const char* prompt, std::string_view value) {
    std::fputs(prompt, f);
    putsafe(f, value);
    std::fputc('\n', f);
}

// One line on standard error: "mailsetup: " and the parts, the first one made safe.
void complain(std::string_view named, const char* rest) {
    std::fputs("mailsetup: ", stderr);
    putsafe(stderr, named);
    std::fputs(rest, stderr);
    std::fputc('\n', stderr);
}

// The line for a bad --set; a password is never repeated.
void badset(setcheck c, std::string_view arg) {
    // Without "=" find gives npos, and substr then takes the whole argument as the name.
    std::string_view name = arg.substr(0, arg.find('='));
    switch (c) {
    case setcheck::good: return;
    case setcheck::noname:
        if (arg.find('=') == std::string_view::npos) {
            complain(arg, ": NAME=VALUE expected after --set");
        } else {
            complain(name, ": no such setting");
        }
        return;
    // Only a text setting gets here: setparse never measures askpass or poppass.
    case setcheck::toolong: complain(name, ": longer than 49 characters"); return;
    case setcheck::control: complain(name, ": holds a control character"); return;
    case setcheck::badvalue:
        if (name == "askpass") {
            complain(name, ": Y or N expected");
        } else {
            complain(name, ": only poppass=- is taken (the password from standard input)");
        }
        return;
    }
}

}  // namespace

setcheck setparse(std::string_view arg, setitem& item) {
    // The first "=" splits, so a value may hold more of them: "smtpret=a=b" sets smtpret to "a=b".
    std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return setcheck::noname;
    const setfield* f = findfield(arg.substr(0, eq));
    if (!f) return setcheck::noname;
    std::string_view raw = arg.substr(eq + 1);
    if (f->id == setname::poppass) {
        // A password on the command line would be seen by every user in the process list.
        if (raw != passfromstdin) return setcheck::badvalue;
        item = {f->id, raw};
        return setcheck::good;
    }
    // Checked on the untrimmed value, so that a control character at either end is refused and not
    // trimmed away.
    if (holdscontrol(raw)) return setcheck::control;
    std::string_view v = trim(raw);
    if (f->id == setname::askpass) {
        if (v != "Y" && v != "y" && v != "N" && v != "n") return setcheck::badvalue;
    } else if (v.size() > f->size - 1) {
        // One place is kept for the terminator: 49 characters pass, 50 do not. An empty value
        // passes too and clears the field.
        return setcheck::toolong;
    }
    item = {f->id, v};
    return setcheck::good;
}

void setapply(config& cfg, std::span<const setitem> items, const char* pass) {
    formbind b;
    b.askint = cfg.askpass.get() != 0 ? 1 : 0;
    std::memcpy(b.holdpass, cfg.poppass, sizeof b.holdpass);
    // A password that fills all 25 bytes without a terminator is cut to 24 characters here.
    b.holdpass[cfgpasssize - 1] = '\0';
    // A setting given twice ends with its last value: popacct=a, then popacct=b, leaves b.
    for (const setitem& it : items) {
        if (it.name == setname::askpass) {
            b.askint = it.value == "Y" || it.value == "y" ? 1 : 0;
        } else if (char* field = textfield(cfg, it.name)) {
            // The whole field is zeroed first, so that no tail of a longer old value remains and
            // the new one is terminated. The copy has no length check of its own: it relies on
            // setparse having limited the value.
            std::memset(field, 0, cfgtextsize);
            if (!it.value.empty()) std::memcpy(field, it.value.data(), it.value.size());
        }
    }
    if (pass && pass[0]) {
        std::memset(cfg.poppass, 0, sizeof cfg.poppass);
        std::memcpy(cfg.poppass, pass, strnlen(pass, cfgpasssize - 1));
        // Set after the items, so that the password wins over askpass; with askint still 1,
        // setupfinish would put the filler over it.
        b.askint = 0;
    }
    setupfinish(cfg, b);
}

void showconfig(std::FILE* f, const config& cfg, const char* path) {
    bool ask = cfg.askpass.get() != 0;
    // The indexes follow the form's order, not that of setname: the return path (5) comes before
    // the hello name (6). A change to fieldprompts must be followed here.
    showline(f, fieldprompts[0], cfg.popacct);
    showline(f, fieldprompts[1], ask ? "Y" : "N");
    // askpass is looked at first because poppass then holds the filler, which would otherwise be
    // reported as "(stored)".
    const char* pass = ask ? "(asked at every run)" : cfg.poppass[0] ? "(stored)" : "(none)";
    showline(f, fieldprompts[2], pass);
    showline(f, fieldprompts[3], cfg.popplace);
    showline(f, fieldprompts[4], cfg.smtphost);
    showline(f, fieldprompts[5], cfg.smtpret);
    showline(f, fieldprompts[6], cfg.smtphello);
    showline(f, fieldprompts[7], cfg.smtpfiles);
    showline(f, pathprompt, path);
    std::fflush(f);
}

int setcli(std::span<const arggot> got) {
    bool show = false, askyes = false, wantpass = false;
    std::vector<setitem> items;
    for (const arggot& g : got) {
        if (g.opt == optconfig) continue;  // main has taken it
        if (g.opt == optshow) {
            show = true;
            continue;
        }
        setitem it;
        setcheck c = setparse(g.value, it);
        // The first bad argument ends the run before the record is loaded, so a good --set beside
        // it changes nothing.
        if (c != setcheck::good) {
            badset(c, g.value);
            return exitusage;
        }
        if (it.name == setname::poppass) wantpass = true;
        // The last askpass decides: Y followed by N leaves this false, and poppass=- is then
        // accepted.
        if (it.name == setname::askpass) askyes = it.value == "Y" || it.value == "y";
        items.push_back(it);
    }
    // Refused here because setapply would let the password win and drop the Y without a word.
    if (wantpass && askyes) {
        complain("poppass", ": a password to store and askpass=Y exclude each other");
        return exitusage;
    }

    config cfg;
    cfgclear(cfg, 1);
    char path[cfgpathsize];
    cfgload load = loadconfig(cfg, path, true);
    if (load == cfgload::toolong) {
        complain("POP.CFG", ": the path is too long");
        return exitconfig;
    }
    // With --show alone there must be a whole record to print, so a missing or short file is an
    // error; with --set it is the start of a new one.
    if (items.empty()) {
        if (load == cfgload::missing) {
            complain(path, ": cannot be opened");
            return exitconfig;
        }
        if (load == cfgload::shortfile) {
            complain(path, ": corrupt (shorter than 327 bytes)");
            return exitconfig;
        }
    } else {
        // As the form starts: a new record asks for the password, a corrupt one is made anew.
        if (load == cfgload::missing) cfgclear(cfg, 1);
        if (load == cfgload::shortfile) {
            complain(path, ": corrupt, recreating");
            cfgclear(cfg, 0);
        }
        char pass[cfgpasssize] = {};
        // Standard input is read once, however often poppass=- was given, and only after the
        // arguments and the path have passed.
        if (wantpass) {
            const char* fault = nullptr;
            switch (readpass(STDIN_FILENO, pass)) {
            case passin::good: break;
            case passin::empty: fault = ": no password was given"; break;
            case passin::toolong: fault = ": longer than 24 characters"; break;
            case passin::control: fault = ": holds a control character"; break;
            case passin::failed: fault = ": standard input cannot be read"; break;
            }
            if (fault) {
                complain("poppass", fault);
                // No wipe is needed on this way out, since readpass leaves pass empty unless it
                // returns good.
                return exitusage;
            }
        }
        // Null leaves the stored password to setupfinish, which replaces it only when askpass is
        // set.
        setapply(cfg, items, wantpass ? pass : nullptr);
        // explicit_bzero, since a compiler may drop a plain memset of an array that is not read
        // again.
        explicit_bzero(pass, sizeof pass);
        const char* fault = nullptr;
        switch (saveconfig(cfg, path)) {
        case cfgsave::written: break;
        case cfgsave::nocreate: fault = ": cannot be created"; break;
        case cfgsave::writeerr: fault = ": cannot be written; the old file is kept"; break;
        }
        if (fault) {
            complain(path, fault);
            return exitioerr;
        }
    }
    // Comes after the save, so with --set it prints the record as saved; a failed save has already
    // returned.
    if (show) showconfig(stdout, cfg, path);
    return 0;
}
