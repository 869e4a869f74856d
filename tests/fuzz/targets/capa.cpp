// SPDX-License-Identifier: MIT
// The CAPA listing judge: each line of the input is a line of the listing after its "+OK", as
// mailget hands it over (dot-unstuffed, without its line end).
#include "fuzzinput.h"
#include "popdialog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    popcaps caps;
    fuzzlines(fuzztext(data, size), [&](std::string_view line) { capaline(caps, line); });
    return 0;
}
