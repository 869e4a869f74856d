// mailput: delivers the queued *.SMT files to the SMTP server named in POP.CFG.
#include <vector>

#include "cmdline.h"
#include "config.h"
#include "netframe.h"
#include "netsession.h"
#include "putrun.h"
#include "putusage.h"

int main(int argc, char** argv) {
    std::vector<arggot> got;
    argdone(argscan(argsafter(argc, argv), putopts, got), "mailput", putusage);
    runmode mode;
    for (const arggot& g : got) {
        if (g.opt == static_cast<std::size_t>(putopt::batch)) mode.batch = true;
        if (g.opt == static_cast<std::size_t>(putopt::verbose)) mode.verbose = true;
    }

    config cfg{};
    if (!framestart(netprog::put, cfg, mode)) runend();
    // These two settings go into commands; a line break in one would add a command of its own.
    if (hasbreak(cfg.smtphello) || hasbreak(cfg.smtpret)) settingbreak();
    static netsess sess;  // held to the very end: every exit resets its connection
    startnet(sess);
    putrun(sess, cfg);
    runend();
}
