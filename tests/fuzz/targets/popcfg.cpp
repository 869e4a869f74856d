// SPDX-License-Identifier: MIT
// The POP.CFG record: the input is the file, read as each program reads it (the password
// unscrambled or not), and its text fields used as the programs use them.
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "fuzzinput.h"
#include "popdialog.h"
#include "textkit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tmptree& t = fuzztree();
    static const bool there = ::setenv("POP.CFG", t.path().c_str(), 1) == 0;
    if (!there) fuzzfail("cannot name the temporary directory");
    fuzzclear();
    t.write("POP.CFG", fuzztext(data, size), 0600);
    for (bool unscramble : {false, true}) {
        config cfg;
        cfgclear(cfg, 0);
        char path[cfgpathsize];
        if (loadconfig(cfg, path, unscramble) != cfgload::good) continue;
        eachtext(cfg, [](char* field, std::size_t fieldsize) {
            if (strnlen(field, fieldsize) == fieldsize) fuzzfail("a field without its terminator");
            (void)hasbreak(field);
        });
        acctsplit acct;
        (void)splitacct(cfg.popacct, acct);
        (void)trim(cfg.poppass);
    }
    return 0;
}
