#include "pccolor.h"

namespace {

constexpr int pcbright = 8;      // the intensity bit of a PC colour
constexpr int fullcolors = 16;   // terminals with this many colours show all PC colours

// PC order is black, blue, green, cyan, red, magenta, brown, light grey; the terminal's order
// swaps blue with red and cyan with brown (yellow).
constexpr short pctoterm[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

short pcindex(int pc) {
    return static_cast<short>(pctoterm[pc & 7] + (pc & pcbright));
}

pcpair pccolors(int attr, int colors) {
    int fg = attr & 0x0f;
    int bg = (attr >> 4) & 0x0f;
    if (colors >= fullcolors) return {pcindex(fg), pcindex(bg), false};
    return {pcindex(fg & 7), pcindex(bg & 7), (fg & pcbright) != 0};
}
