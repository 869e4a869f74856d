// SPDX-License-Identifier: MIT
// Text from outside (a server's reply, a file name, a field of the record) as it may reach a
// terminal through standard output or error: every byte that is not printable text in the
// locale's encoding, and the backslash itself, is written as \xNN (two lower-case hex digits), so
// that nothing from outside can move the cursor, start an escape sequence or forge a line.
//
// Not printable: the controls 0x00-0x1F and 0x7F everywhere. In a UTF-8 locale also every byte
// that is not part of a valid sequence (overlong forms, surrogates, code points past U+10FFFF and
// truncated sequences are escaped byte by byte) and the C1 controls U+0080-U+009F (C2 80 to
// C2 9F); valid sequences of other code points stand as they are. In any other locale the
// encoding is taken as single-byte, ISO 8859 and its like: 0x80-0x9F are its C1 controls,
// which a terminal that reads 8-bit controls acts on (0x9B starts an escape sequence there), and
// 0xA0-0xFF are printable. The set ascii leaves every byte from 0x80 to the reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class textset : std::uint8_t {
    utf8,   // UTF-8
    bytes,  // a single-byte set
    ascii,  // only the ASCII controls and the backslash escaped, every byte from 0x80 as it is:
            // for a trace file and a command line's own argument, read back byte for byte
};

// The encoding of the locale the environment names for characters (LC_ALL, LC_CTYPE, LANG), read
// without making it the program's locale. A locale that is not installed counts as single-byte,
// the set that lets no C1 control through whichever a terminal uses.
[[nodiscard]] textset localeset();

// Appends text to out, with every byte that is not printable in set, and the backslash, as \xNN.
void safetext(std::string& out, std::string_view text, textset set);
