// SPDX-License-Identifier: MIT
// The EHLO listing judge: each line of the input is a line of the reply to EHLO, without its
// line end. The first names the server; every later one is asked for the extensions mailput
// uses and the login mechanisms of an AUTH line, as mailput asks.
#include "fuzzinput.h"
#include "sasl.h"
#include "smtpdialog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    saslmechs mechs{};
    bool first = true, more = true;
    fuzzlines(fuzztext(data, size), [&](std::string_view line) {
        if (!more) return;  // the reply ended with the line before
        more = smtpmore(line);
        if (first) {
            first = false;
            return;
        }
        (void)ehlooffers(line, "STARTTLS");
        (void)ehlooffers(line, "PIPELINING");
        (void)ehlooffers(line, "CHUNKING");
        ehloauth(line, mechs);
    });
    (void)smtpchoose(mechs);
    (void)ehlomechs(fuzztext(data, size));
    return 0;
}
