// SPDX-License-Identifier: MIT
#include "netargs.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "cfgdir.h"
#include "cmdline.h"
#include "names.h"

namespace {

// The options' places in netopts.
enum class netopt : std::size_t {
    // The order is fixed by netoptlist: netargs casts these values to std::size_t and compares
    // them with arggot::opt, so batch must stay 0 and check 5. Moving a name here without moving
    // its entry in the list would make one option switch on another.
    batch,       // --batch
    verbose,     // --verbose
    config,      // --config DIR
    syslog,      // --syslog
    serverinfo,  // --serverinfo
    check,       // --check, mailget's alone: it stands last
};

// Entries stand in the order of netopt. The flag marks an option that takes a value, which is
// --config alone; its directory arrives as the value of the arggot. --help and --version have
// neither an entry nor a netopt value, so the loop in netargs has no case for them.
constexpr argopt netoptlist[] = {{"--batch", false},  {"--verbose", false},    {"--config", true},
                                 {"--syslog", false}, {"--serverinfo", false}, {"--check", false}};

// The options of prog: mailput has no --check.
std::span<const argopt> optsof(netprog prog) {
    // The span refers to a namespace-scope array, so it stays valid after the return.
    std::span<const argopt> all{netoptlist};
    // Of the six entries mailput gets the first five. Cutting at the end leaves the other indexes
    // as they are, so netopt fits both programs. A new shared option therefore goes in front of
    // --check in both the enum and the list; put last, it would be the one mailput loses, and
    // --check would be accepted there.
    return prog == netprog::get ? all : all.first(all.size() - 1);
}

// Where the two programs' usage texts differ.
struct usagetexts {
    const char* name;
    const char* what;   // what the program does, ending in a line end
    const char* codes;  // its exit codes, ending in a line end
};

// netusage joins what and codes with no separator of its own, hence the line end that closes each.
// The exit codes are plain text here, not built from constants such as exitusage, so a changed
// code has to be changed here too.
constexpr usagetexts getusage = {
    "mailget",
    "Fetches every message waiting in one POP3 mailbox into a file of its own (xxxxxxxx.POP)\n"
    "in the retrieved-messages directory, and deletes each message on the server once its\n"
    "file is on disk. Runs in the terminal and shows its progress in a window.\n",
    "Exit codes: 0 done (--check: mail waiting), 64 bad argument, 68 unknown host,\n"
    "69 host unreachable or certificate not verified, 74 local file, 75 temporary\n"
    "failure, 76 unusable reply, 77 login refused, 78 configuration, 79 --check: no\n"
    "mail waiting (see the man page).\n",
};

constexpr usagetexts putusage = {
    "mailput",
    "Delivers the queued outgoing files (*.SMT) to one SMTP server, deletes each file once\n"
    "the server has taken it, and gives back a file it cannot deliver by renaming it to\n"
    ".POP. Runs in the terminal and shows its progress in a window.\n",
    "Exit codes: 0 done, 64 bad argument, 65 a file returned, 68 unknown host,\n"
    "69 host unreachable or certificate not verified, 74 local file, 75 temporary\n"
    "failure, 76 unusable reply, 77 login refused, 78 configuration (see the man page).\n",
};

// Returns a reference to a constant that lasts for the whole run, so name can be handed on as a
// plain pointer.
const usagetexts& usageof(netprog prog) { return prog == netprog::get ? getusage : putusage; }

// The lines of --help for the modes of prog.
std::string modeusage(netprog prog) {
    // Both texts stop before their closing remark, which the return line adds with the verb that
    // fits: "(both imply --batch; no file is touched)" for mailget's two modes, "(implies --batch;
    // no file is touched)" for mailput's one.
    std::string lines =
        prog == netprog::get
            ? "  --serverinfo  connect as a run would, without logging in, and show on standard\n"
              "                output the greeting, TLS (version, cipher, certificate,\n"
              "                SHA-256 fingerprint, whether it verified) and CAPA's\n"
              "                capabilities and SASL mechanisms; STLS when offered\n"
              "  --check       log in and show on standard output how many messages wait\n"
              "                and their total size; nothing is fetched or deleted\n"
            : "  --serverinfo  connect as a run would, without sending mail, and show on\n"
              "                standard output the greeting, TLS (version, cipher,\n"
              "                certificate, SHA-256 fingerprint, whether it verified) and\n"
              "                EHLO's extensions and AUTH mechanisms; STARTTLS when offered\n";
    return lines + "                (" + (prog == netprog::get ? "both imply" : "implies") +
           " --batch; no file is touched)\n";
}

}  // namespace

// Builds the whole text from prog alone and prints nothing, so it needs no settings and no
// terminal set up.
std::string netusage(netprog prog) {
    const usagetexts& u = usageof(prog);
    // A std::string, because the joins below start from literals, and two character pointers
    // cannot be added.
    std::string name = u.name;
    // The bar between mailget's modes tells the user that they exclude each other, which netargs
    // enforces.
    const char* modes = prog == netprog::get ? " [--serverinfo | --check]" : " [--serverinfo]";
    return "Usage: " + name + " [--batch] [--verbose] [--config DIR] [--syslog]" + modes +
           " [--help] [--version]\n" + u.what + u.codes +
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
           "                LOG = syslog:PATH names the socket (else /dev/log)\n" +
           modeusage(prog) +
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

// Works in three steps: argscan sorts the arguments into got or bad, argreply settles whether the
// program goes on, and the loop turns what was found into a runmode. The result is what framestart
// takes to choose the face.
runmode netargs(netprog prog, int argc, char** argv) {
    std::vector<arggot> got;
    argbad bad;
    const std::string usage = netusage(prog);
    argask ask = argscan(argsafter(argc, argv), optsof(prog), got, bad);
    // Only argrun lets the run go on; any other value is the exit code. As this stands before the
    // loop, a command line that ends here has not yet set a settings directory.
    if (int code = argreply(ask, usageof(prog).name, usage, bad); code != argrun) std::exit(code);
    runmode mode;
    // Flags are only ever set, so their order does not matter and a repeated one changes nothing.
    // A repeated --config calls cfgdirset once for each, in the order given.
    for (const arggot& g : got) {
        if (g.opt == static_cast<std::size_t>(netopt::batch)) mode.batch = true;
        if (g.opt == static_cast<std::size_t>(netopt::verbose)) mode.verbose = true;
        // The one option that acts outside mode: the directory is handed over at once, so netargs
        // has to run before framestart loads POP.CFG.
        if (g.opt == static_cast<std::size_t>(netopt::config)) cfgdirset(g.value);
        if (g.opt == static_cast<std::size_t>(netopt::serverinfo)) mode.serverinfo = true;
        if (g.opt == static_cast<std::size_t>(netopt::check)) mode.check = true;
        if (g.opt == static_cast<std::size_t>(netopt::syslog)) mode.syslog = true;
    }
    // Tested after the loop, so the pair is caught in either order. Each option is valid alone,
    // which is why argscan's result does not settle it. For mailput the test cannot hold, since
    // optsof leaves --check out of its list.
    if (mode.serverinfo && mode.check) {
        // Two modes of their own: one run cannot be both.
        std::fprintf(stderr,
                     "%s: --serverinfo and --check cannot be used together\nTry '%s --help' for the usage.\n",
                     usageof(prog).name, usageof(prog).name);
        std::exit(exitusage);
    }
    // Both write their report on standard output, which the windows would take.
    if (mode.serverinfo || mode.check) mode.batch = true;
    // verbose is not folded into batch: framestart takes the plain-text face for either of them,
    // and also when standard input or output is not a terminal. A false batch is thus no promise
    // of windows.
    return mode;
}
