// SPDX-License-Identifier: MIT
// MAILOPT.CFG through the settings reader: the input is the file beside POP.CFG. A file taken
// gives its settings; one refused gives the warning that the programs show for it.
#include <cstring>

#include "fuzzinput.h"
#include "mailopt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tmptree& t = fuzztree();
    fuzzclear();
    t.write(optname, fuzztext(data, size), 0600);
    static mailopt o;  // its paths make it large
    o = mailopt{};
    optproblem p;
    optread r = optfile(t.at(optname).c_str(), o, p);
    char warning[optshowmax];
    optwarning(r, p, warning);
    if (std::strlen(warning) >= optshowmax) fuzzfail("a warning longer than its window");
    if (r == optread::read &&
        (strnlen(o.pop3passcmd, optcmdmax) == optcmdmax || strnlen(o.cafile, optpathmax) == optpathmax))
        fuzzfail("a setting without its terminator");
    return 0;
}
