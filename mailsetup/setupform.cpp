// SPDX-License-Identifier: MIT
#include "setupform.h"

#include <cstring>

#include "breakkey.h"
#include "names.h"

namespace {

// Takes the record through the form in four steps, which main calls in this order: setupload,
// setupfields, setupfinish and setupsave. The fields are bound to cfg and the formbind by pointer,
// so both must stay in place until the form is closed. setupfinish needs no window, which lets
// setapply use it for --set as well.
constexpr int fieldcol = 2;           // every field's prompt starts in this column of the form
constexpr int fieldattr = attrfield;  // the input areas
constexpr char fillchar = '_';
// Below the 49 characters the record can hold, so a full entry and its terminator stay inside the
// array; the same goes for the password's 20 against 24.
constexpr int textlen = 45;  // places of a text field
constexpr int passlen = 20;  // places of the password field

enum class fieldkind { text, yesno, pword };

struct fielddef {
    int row;
    const char* prompt;
    fieldkind kind;
    int len;
    // Gives the array in the record that the field edits. It is null for the yes/no field, which
    // is bound to formbind, so it may be called for the other kinds only.
    char* (*bound)(config&);
    const char* help;
};

// The form in the order of its fields; each help line is one full screen row.
constexpr fielddef fields[] = {
    {3, fieldprompts[0], fieldkind::text, textlen, [](config& c) { return c.popacct; },
     " Enter the internet email address of the account to want to retrieve mail from. "},
    {4, fieldprompts[1], fieldkind::yesno, 1, nullptr,
     " Press Y if you want to be asked for your password each time Quelmar gets mail. "},
    {5, fieldprompts[2], fieldkind::pword, passlen, [](config& c) { return c.poppass; },
     " If you answered N to the above Question, enter your password here.             "},
    {6, fieldprompts[3], fieldkind::text, textlen, [](config& c) { return c.popplace; },
     " Enter the location that retrieved mail needs to be put for PMail.              "},
    {7, fieldprompts[4], fieldkind::text, textlen, [](config& c) { return c.smtphost; },
     " This is usually the part after the @ sign in your pop account address.         "},
    {8, fieldprompts[5], fieldkind::text, textlen, [](config& c) { return c.smtpret; },
     " This is the internet address for undeliverable messages to be returned to.     "},
    {9, fieldprompts[6], fieldkind::text, textlen, [](config& c) { return c.smtphello; },
     " This is who you identify yourself to the SMTP server as. Usually your hostname."},
    {10, fieldprompts[7], fieldkind::text, textlen, [](config& c) { return c.smtpfiles; },
     " This is the location that *.smt files to be sent can be found at.              "},
};

// Waits for a key because the caller may close the window straight after, before the message could
// be read.
void waitkey(wnwin* status, const char* text) {
    wn_printf(status, "%s", text);
    v_getch();
}

}  // namespace

loadstep setupload(config& cfg, char (&path)[cfgpathsize], wnwin* status) {
    cfgclear(cfg, 1);
    switch (loadconfig(cfg, path, true)) {
    case cfgload::good: break;
    case cfgload::missing:
        waitkey(status, "  Creating new POP.CFG file\n  Hit any key...");
        cfgclear(cfg, 1);
        break;
    case cfgload::shortfile:
        waitkey(status, "  POP.CFG is corrupt, recreating.\n  Hit any key...");
        // Here askpass starts as 0, so the form opens with N, while a new record opens with Y.
        cfgclear(cfg, 0);
        break;
    case cfgload::toolong:
        waitkey(status, "  POP.CFG path is too long\n  Hit any key...");
        // Without a usable path there would be nowhere to save, so the form is not opened at all.
        return loadstep::stop;
    }
    return loadstep::carryon;
}

bool setupfields(wnform* f, wnwin* w, config& cfg, formbind& b) {
    b.askint = cfg.askpass.get() != 0 ? 1 : 0;
    // The answer text and askint describe the same choice and must agree when the form opens.
    std::strcpy(b.answer, b.askint ? "Y" : "N");
    // Copied before the field is bound, because the form edits poppass in place; setupfinish needs
    // the old password if the field ends up empty.
    std::memcpy(b.holdpass, cfg.poppass, sizeof b.holdpass);
    b.holdpass[cfgpasssize - 1] = '\0';
    int no = 0;
    for (const fielddef& d : fields) {
        int rc = 0;
        switch (d.kind) {
        case fieldkind::text:
            rc = wn_gtext(wnmodeform, f, no, w, d.row, fieldcol, d.prompt, fieldattr, fillchar, d.len,
                          d.bound(cfg), d.help, "");
            break;
        case fieldkind::yesno:
            rc = wn_gbool(wnmodeform, f, no, w, d.row, fieldcol, d.prompt, fieldattr, fillchar, &b.askint,
                          b.answer, d.help, "");
            break;
        case fieldkind::pword:
            rc = wn_gpword(wnmodeform, f, no, w, d.row, fieldcol, d.prompt, fieldattr, fillchar, d.len,
                           d.bound(cfg), d.help, "");
            break;
        }
        if (rc != wndefined) return false;
        // The slots run from 0 to 7 in table order, which leaves the last of the nine for the end
        // mark.
        ++no;
    }
    return true;
}

void setupfinish(config& cfg, const formbind& b) {
    cfg.askpass.set(static_cast<std::int16_t>(b.askint ? 1 : 0));
    eachtext(cfg, [](char* text, std::size_t size) {
        // The terminator is set first, since the trimming after it needs a string that ends inside
        // its field.
        text[size - 1] = '\0';
        wn_sdelspc(text, 3);
    });
    // An empty entry means "keep the old password", so a stored one cannot be removed by blanking
    // the field.
    if (cfg.poppass[0] == '\0') std::memcpy(cfg.poppass, b.holdpass, sizeof cfg.poppass);
    // Done last, so that the filler replaces a typed or restored password too and no real one is
    // saved while it is asked for at every run. The filler takes 19 bytes with its terminator, and
    // the rest stay zero.
    if (cfg.askpass.get() != 0) {
        std::memset(cfg.poppass, 0, sizeof cfg.poppass);
        std::memcpy(cfg.poppass, passfiller, sizeof passfiller);
    }
}

void setupsave(const config& cfg, const char* path, wnwin* status) {
    brkcheck();  // a break before the save: nothing is written
    // A failure is told in the window only; the caller gets no result.
    switch (saveconfig(cfg, path)) {
    case cfgsave::written: break;
    case cfgsave::nocreate: waitkey(status, "  Unable to Create POP.CFG file\n  Hit any key..."); break;
    case cfgsave::writeerr: waitkey(status, "  Error writing POP.CFG file.\n  Hit any key..."); break;
    }
}
