// SPDX-License-Identifier: MIT
// What the fuzz targets share: the entry point that libFuzzer (or the replay driver) calls with
// each input, and a private directory for the targets whose parser reads a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tmptree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

inline std::string_view fuzztext(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The directory of this process, made at the first call and removed with everything in it when
// the process ends.
const tmptree& fuzztree();

// Removes every entry of fuzztree, so that each input finds it empty.
void fuzzclear();

// Ends the process as a crash would, for a rule of the parser that an input broke where no
// sanitizer looks (a piece longer than its buffer says, a line end left in a line).
[[noreturn]] void fuzzfail(const char* what);

// Calls fn(line) for each line of text, cut at LF; a CR before the LF stays in the line.
template <typename F>
void fuzzlines(std::string_view text, F fn) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        fn(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}
