// mailget: fetches the mail of one POP3 mailbox into message files for the mail client.
#include <span>
#include <vector>

#include "cmdline.h"
#include "getrun.h"
#include "getusage.h"
#include "netframe.h"

int main(int argc, char** argv) {
    std::vector<arggot> got;
    argdone(argscan(std::span(argv + 1, static_cast<std::size_t>(argc - 1)), getopts, got), "mailget",
            getusage);

    config cfg;
    if (!framestart(netprog::get, cfg)) runend();
    getrun(cfg);
}
