// SPDX-License-Identifier: MIT
// mailget: fetches the mail of one POP3 mailbox into message files for the mail client.
#include "getcheck.h"
#include "getrun.h"
#include "netargs.h"
#include "netframe.h"
#include "popprobe.h"

int main(int argc, char** argv) {
    runmode mode = netargs(netprog::get, argc, argv);

    config cfg;
    getseed();
    if (!framestart(netprog::get, cfg, mode)) runend();
    if (mode.serverinfo) popprobe(cfg);
    if (mode.check) checkon();
    getrun(cfg);
}
