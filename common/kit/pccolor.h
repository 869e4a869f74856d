// SPDX-License-Identifier: MIT
// PC text attribute bytes (background in the high four bits, foreground in the low four, both in
// the PC's colour order) turned into terminal colour numbers.
#pragma once

struct pcpair {
    short fg;     // terminal colour number of the foreground
    short bg;     // terminal colour number of the background
    bool bright;  // the foreground is one of the bright eight and must be shown bold
};

// The two halves of an attribute byte: the foreground (0-15) and the background (0-15).
int pcfore(int attr);
int pcback(int attr);

// True when the colour (0-15) is one of the bright eight.
bool pcbright(int pc);

// The attributes that look the same with colors terminal colours share one key (0-255): with
// eight colours the intensity bits make no difference to the colour pair.
int pckey(int attr, int colors);

// The terminal colours of a PC attribute. With sixteen colours (or more) every PC colour has its
// own number; with eight, a bright foreground becomes bold and a bright background loses its
// brightness.
pcpair pccolors(int attr, int colors);

// The terminal colour number (0-15) of a PC colour (0-15).
short pcindex(int pc);
