// SPDX-License-Identifier: MIT
#include "netargs.h"

#include <span>
#include <string_view>
#include <cstdlib>
#include <vector>

#include "cfgdir.h"
#include "cmdline.h"

namespace {

// The options' places in netopts.
enum class netopt : std::size_t {
    batch,    // --batch
    verbose,  // --verbose
    config,   // --config DIR
    syslog,   // --syslog
};

constexpr argopt netoptlist[] = {
    {"--batch", false}, {"--verbose", false}, {"--config", true}, {"--syslog", false}};

// Where the two programs' usage texts differ.
struct usagetexts {
    const char* name;
    const char* what;   // what the program does, ending in a line end
    const char* codes;  // its exit codes, ending in a line end
};

constexpr usagetexts getusage = {
    "mailget",
    "Fetches every message waiting in one POP3 mailbox into a file of its own (xxxxxxxx.POP)\n"
    "in the retrieved-messages directory, and deletes each message on the server once its\n"
    "file is on disk. Runs in the terminal and shows its progress in a window.\n",
    "Exit codes: 0 done, 64 bad argument, 68 unknown host, 69 host unreachable,\n"
    "74 local file, 75 temporary failure, 76 unusable reply, 77 login refused,\n"
    "78 configuration (see the man page).\n",
};

constexpr usagetexts putusage = {
    "mailput",
    "Delivers the queued outgoing files (*.SMT) to one SMTP server, deletes each file once\n"
    "the server has taken it, and gives back a file it cannot deliver by renaming it to\n"
    ".POP. Runs in the terminal and shows its progress in a window.\n",
    "Exit codes: 0 done, 64 bad argument, 65 a file returned, 68 unknown host,\n"
    "69 host unreachable, 74 local file, 75 temporary failure, 76 unusable reply,\n"
    "77 login refused, 78 configuration (see the man page).\n",
};

const usagetexts& usageof(netprog prog) { return prog == netprog::get ? getusage : putusage; }

}  // namespace

std::string netusage(netprog prog) {
    const usagetexts& u = usageof(prog);
    std::string name = u.name;
    return "Usage: " + name + " [--batch] [--verbose] [--config DIR] [--syslog] [--help] [--version]\n" +
           u.what + u.codes +
           "\n"
           "Options:\n"
           "  --batch       run without the windows and without waiting for a key: alerts\n"
           "                as lines on standard error (also when standard input or output\n"
           "                is not a terminal)\n"
           "  --verbose     as --batch, and each step and a summary on standard output\n"
           "  --config DIR  the settings directory, where POP.CFG and MAILOPT.CFG are; it\n"
           "                wins over the variable POP.CFG\n"
           "  --syslog      a line to syslog (mail facility) for each failure and one\n"
           "                at the run's end: its exit code and what it stored or sent;\n"
           "                LOG = syslog in MAILOPT.CFG asks for the same, and\n"
           "                LOG = syslog:PATH names the socket (else /dev/log)\n"
           "  --help        show this text and exit\n"
           "  --version     show the program's name and version and exit\n"
           "\n"
           "Files:\n"
           "  POP.CFG     the settings written by mailsetup, in the settings directory: the\n"
           "              one --config names, else the one the variable POP.CFG names\n"
           "              (unset or empty: the current directory)\n"
           "  MAILOPT.CFG further settings (TLS, logins), optional, beside POP.CFG\n"
           "  WATTCP.CFG  network settings, optional: in the directory named by the variable\n"
           "              WATTCP.CFG; otherwise in the program's own directory, then in the\n"
           "              current one; installed in a system directory (/usr/bin), in the\n"
           "              settings directory, then in the current one\n"
           "\n"
           "E.g. " +
           name + " --batch --config $HOME/mail\n" +
           "The variables' names hold a dot: set them with env, e.g.\nenv WATTCP.CFG=$HOME/mail " + name +
           "\nSee " + name + "(1), mailopt.cfg(5), pop.cfg(5), wattcp.cfg(5).\n";
}

runmode netargs(netprog prog, int argc, char** argv) {
    std::vector<arggot> got;
    argbad bad;
    const std::string usage = netusage(prog);
    argask ask = argscan(argsafter(argc, argv), std::span<const argopt>{netoptlist}, got, bad);
    if (int code = argreply(ask, usageof(prog).name, usage, bad); code != argrun) std::exit(code);
    runmode mode;
    for (const arggot& g : got) {
        if (g.opt == static_cast<std::size_t>(netopt::batch)) mode.batch = true;
        if (g.opt == static_cast<std::size_t>(netopt::verbose)) mode.verbose = true;
        if (g.opt == static_cast<std::size_t>(netopt::config)) cfgdirset(g.value);
        if (g.opt == static_cast<std::size_t>(netopt::syslog)) mode.syslog = true;
    }
    return mode;
}
