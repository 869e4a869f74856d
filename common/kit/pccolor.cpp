// SPDX-License-Identifier: MIT
#include "pccolor.h"

namespace {

constexpr int brightbit = 8;    // the intensity bit of a PC colour
constexpr int pcmask = 0x0f;    // one colour of an attribute byte
constexpr int fullcolors = 16;  // terminals with this many colours show all PC colours

// PC order is black, blue, green, cyan, red, magenta, brown, light grey; the terminal's order
// swaps blue with red and cyan with brown (yellow).
constexpr short pctoterm[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

int pcfore(int attr) { return attr & pcmask; }

int pcback(int attr) { return (attr >> 4) & pcmask; }

bool pcbright(int pc) { return (pc & brightbit) != 0; }

int pckey(int attr, int colors) {
    int fg = pcfore(attr), bg = pcback(attr);
    if (colors < fullcolors) {
        fg &= ~brightbit;
        bg &= ~brightbit;
    }
    return bg << 4 | fg;
}

short pcindex(int pc) { return static_cast<short>(pctoterm[pc & 7] + (pc & brightbit)); }

pcpair pccolors(int attr, int colors) {
    int fg = pcfore(attr);
    int bg = pcback(attr);
    if (colors >= fullcolors) return {pcindex(fg), pcindex(bg), false};
    return {pcindex(fg & 7), pcindex(bg & 7), pcbright(fg)};
}
