// SPDX-License-Identifier: MIT
// The steps of mailsetup: the record loaded and shown in the form, then put in order and saved.
#pragma once

#include <cstddef>

#include "config.h"
#include "winkit.h"

// Stands in poppass while the password is asked for at every run: 18 fixed lower-case letters.
constexpr char passfiller[] = "askforpasswordeach";
static_assert(sizeof passfiller - 1 == 18);

// The prompts of the form's eight fields, in the form's order.
inline constexpr const char* fieldprompts[] = {
    "POPmail account        : ", "Ask Password Each Time?: ", "Account Password       : ",
    "Path for retrieved msgs: ", "SMTP Server            : ", "SMTP Return Path       : ",
    "SMTP Hello ID          : ", "Path for outgoing msgs : ",
};

constexpr int formslots = 9;           // the form's field slots: the eight fields and an end mark
constexpr std::size_t answersize = 3;  // the yes/no field's answer text

// What the load step found out for the run.
enum class loadstep {
    carryon,  // the record is ready for the form
    stop,     // the path is too long: the run ends without the form
};

// Loads POP.CFG into cfg (cleared first, askpass 1), telling in status what it found; path is
// the file's name for the save.
loadstep setupload(config& cfg, char (&path)[cfgpathsize], wnwin* status);

// The form's editing state bound to the record.
struct formbind {
    int askint = 0;                   // the yes/no field's value, copied to askpass after the form
    char answer[answersize] = {};     // "Y" or "N"
    char holdpass[cfgpasssize] = {};  // the password as loaded
};

// Defines the eight fields in form f of window w; false if one cannot be defined.
bool setupfields(wnform* f, wnwin* w, config& cfg, formbind& b);

// After the form: askpass from the yes/no field, the text fields trimmed, an empty password
// given back its loaded value and, with askpass set, the filler in its place.
void setupfinish(config& cfg, const formbind& b);

// Saves cfg to path, telling in status what went wrong.
void setupsave(const config& cfg, const char* path, wnwin* status);
