// SPDX-License-Identifier: MIT
// mailput: delivers the queued *.SMT files to the SMTP server named in POP.CFG.
#include "config.h"
#include "netargs.h"
#include "netframe.h"
#include "netsession.h"
#include "putrun.h"
#include "smtpprobe.h"

int main(int argc, char** argv) {
    runmode mode = netargs(netprog::put, argc, argv);

    config cfg{};
    if (!framestart(netprog::put, cfg, mode)) runend();
    // These two settings go into commands; a line break in one would add a command of its own.
    if (hasbreak(cfg.smtphello) || hasbreak(cfg.smtpret)) settingbreak();
    if (mode.serverinfo) smtpprobe(cfg);
    static netsess sess;  // held to the very end: every exit resets its connection
    startnet(sess);
    putrun(sess, cfg);
    runend();
}
