// SPDX-License-Identifier: MIT
// The *.SMT reader: the input is a queued message file, read as mailput reads it, its header and
// then its text piece by piece to the end.
#include <cstring>
#include <sys/stat.h>

#include "fuzzinput.h"
#include "mailfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tmptree& t = fuzztree();
    fuzzclear();
    t.write("00000001.SMT", fuzztext(data, size), 0600);
    std::string path = t.at("00000001.SMT");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fuzzfail("the file was not written");
    static mailfile f;  // its read buffer is large
    char rcpt[rcptmax + 1];
    mailopen r = openmail(f, path.c_str(), idof(st), rcpt);
    if (strnlen(rcpt, sizeof rcpt) == sizeof rcpt) fuzzfail("a recipient without its terminator");
    if (r != mailopen::opened) return 0;
    mailpiece p;
    for (std::size_t pieces = 0; mailline(f, p) == mailread::piece; ++pieces) {
        if (p.len > pieceroom || p.text[p.len] != '\0') fuzzfail("a piece longer than its room");
        if (pieces > size) fuzzfail("more pieces than bytes");
    }
    closemail(f);
    return 0;
}
