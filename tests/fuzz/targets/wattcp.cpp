// SPDX-License-Identifier: MIT
// WATTCP.CFG through the settings reader. The input up to its first NUL is WATTCP.CFG, the rest
// INC.CFG beside it, which "INCLUDE = INC.CFG" reads (the directory is the current one).
#include <cstring>
#include <unistd.h>

#include "fuzzinput.h"
#include "stackcfg.h"

namespace {

constexpr const char* incname = "INC.CFG";

void badline(void* ctx, const setline& l) {
    if (l.text.size() > setlinemax) fuzzfail("a line longer than a settings line");
    ++*static_cast<std::size_t*>(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tmptree& t = fuzztree();
    static const bool there = ::chdir(t.path().c_str()) == 0;
    if (!there) fuzzfail("cannot enter the temporary directory");
    fuzzclear();
    std::string_view text = fuzztext(data, size);
    std::size_t nul = text.find('\0');
    t.write("WATTCP.CFG", text.substr(0, nul), 0600);
    if (nul != std::string_view::npos) t.write(incname, text.substr(nul + 1), 0600);

    static stackcfg cfg;
    cfg = stackcfg{};
    std::size_t bad = 0;
    (void)stackfile(cfg, "WATTCP.CFG", {badline, &bad});
    if (cfg.nscount > nsmax) fuzzfail("more name servers than kept");
    if (strnlen(cfg.dbgfile, stackpathmax) == stackpathmax) fuzzfail("DEBUG.FILE without its terminator");
    char list[nsmax * nstextmax];
    stacknslist(cfg, list, sizeof list);
    return 0;
}
