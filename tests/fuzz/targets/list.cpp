// SPDX-License-Identifier: MIT
// The size judges: each line of the input is a line of a LIST listing after its "+OK", as mailget
// hands it over (dot-unstuffed, without its line end), and is also judged as the reply to RETR.
#include "fuzzinput.h"
#include "popdialog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzlines(fuzztext(data, size), [](std::string_view line) {
        listitem it = listentry(line);
        if (it.good && it.msg == 0) fuzzfail("a LIST line of message 0 taken as good");
        std::uint64_t stated = 0;
        (void)statedsize(line, stated);
    });
    return 0;
}
