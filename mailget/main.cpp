// mailget: fetches the mail of one POP3 mailbox into message files for the mail client.
#include "getrun.h"
#include "netframe.h"

int main() {
    config cfg;
    getseed();
    if (!framestart(netprog::get, cfg)) runend();
    getrun(cfg);
}
