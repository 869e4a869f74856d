// mailget: fetches the mail of one POP3 mailbox into message files for the mail client.
#include <vector>

#include "cmdline.h"
#include "getrun.h"
#include "getusage.h"
#include "netframe.h"

int main(int argc, char** argv) {
    std::vector<arggot> got;
    argdone(argscan(argsafter(argc, argv), getopts, got), "mailget", getusage);
    runmode mode;
    for (const arggot& g : got) {
        if (g.opt == static_cast<std::size_t>(getopt::batch)) mode.batch = true;
        if (g.opt == static_cast<std::size_t>(getopt::verbose)) mode.verbose = true;
    }

    config cfg;
    getseed();
    if (!framestart(netprog::get, cfg, mode)) runend();
    getrun(cfg);
}
