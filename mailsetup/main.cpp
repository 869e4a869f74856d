// SPDX-License-Identifier: MIT
// mailsetup: edits the settings of POP.CFG in a form, or with --show and --set without it.
#include <vector>

#include "cfgdir.h"
#include "cmdline.h"
#include "config.h"
#include "names.h"
#include "setcli.h"
#include "setupform.h"
#include "setusage.h"
#include "winkit.h"

namespace {

constexpr const char* modline = "  Quelmar Config Module Version 1.00d\n";
constexpr const char* notice1 = "  (c) Quelmar mail gateway\n";
constexpr const char* notice2 = "  Settings for mailget and mailput";
constexpr const char* formhead = "  Please answer the questions below.  Press F1 for help or ESC to abort. ";

// A window or the form that cannot be opened: the terminal is given back first, so that the
// message stays readable, and the run ends with the failure's code.
wnwin* openwin(const winplace& p) {
    wnwin* w = wn_open(winstyle, p.row, p.col, p.width, p.height, p.attr, p.battr);
    if (!w) wn_leave(p.failcode, p.failmsg);
    return w;
}

[[noreturn]] void setupend(wnwin* status, wnwin* title) {
    wn_close(status);
    wn_close(title);
    wn_leave(exitdone, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<arggot> got;
    argbad bad;
    argask ask = argscan(argsafter(argc, argv), setopts, got, bad);
    if (int code = argreply(ask, "mailsetup", setusage, bad); code != argrun) return code;
    bool cli = false;  // --show or --set: no form
    for (const arggot& g : got) {
        if (g.opt == optconfig) cfgdirset(g.value);
        else cli = true;
    }
    if (cli) return setcli(got);

    if (!wn_init()) wn_leave(setuptitleplace.failcode, setuptitleplace.failmsg);
    wnwin* title = openwin(setuptitleplace);
    wn_printf(title, "%s", modline);
    wn_printf(title, "%s", notice1);
    wn_printf(title, "%s", notice2);

    config cfg;
    char path[cfgpathsize];
    wnwin* status = openwin(setupstatusplace);
    if (setupload(cfg, path, status) == loadstep::stop) setupend(status, title);
    wn_close(status);

    wnwin* formwin = openwin(setupformplace);
    wn_printf(formwin, "%s", formhead);
    wnform* form = wn_frmopn(formslots);
    formbind bind;
    if (!form || !setupfields(form, formwin, cfg, bind)) wn_leave(exitnoform, "Error opening form...");
    int stat = wn_frmget(form);
    wn_frmcls(form);
    wn_close(formwin);
    setupfinish(cfg, bind);

    status = openwin(setupstatus2place);
    if (stat != wnescaped) setupsave(cfg, path, status);
    setupend(status, title);
}
