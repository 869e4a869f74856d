// mailsetup: edits the settings of POP.CFG in a form.
#include "config.h"
#include "setupform.h"
#include "winkit.h"

namespace {

constexpr const char* modline = "  Quelmar Config Module Version 1.00d\n";
constexpr const char* notice1 = "  (c) Quelmar mail gateway\n";
constexpr const char* notice2 = "  Settings for mailget and mailput";
constexpr const char* formhead =
    "  Please answer the questions below.  Press F1 for help or ESC to abort. ";

// A window or the form that cannot be opened: the terminal is given back first, so that the
// message stays readable, and the run ends with the failure's code.
wnwin* openwin(const setupwin& p) {
    wnwin* w = wn_open(500, p.row, p.col, p.width, p.height, p.attr, p.battr);
    if (!w) wn_leave(p.failcode, p.failmsg);
    return w;
}

[[noreturn]] void runend(wnwin* status, wnwin* title) {
    wn_close(status);
    wn_close(title);
    wn_leave(0, nullptr);
}

}  // namespace

int main() {
    if (!wn_init()) wn_leave(titleplace.failcode, titleplace.failmsg);
    wnwin* title = openwin(titleplace);
    wn_printf(title, "%s", modline);
    wn_printf(title, "%s", notice1);
    wn_printf(title, "%s", notice2);

    config cfg;
    char path[cfgpathsize];
    wnwin* status = openwin(statusplace);
    if (setupload(cfg, path, status) == loadstep::stop) runend(status, title);
    wn_close(status);

    wnwin* formwin = openwin(formplace);
    wn_printf(formwin, "%s", formhead);
    wnform* form = wn_frmopn(formslots);
    formbind bind;
    if (!form || !setupfields(form, formwin, cfg, bind)) wn_leave(3, "Error opening form...");
    int stat = wn_frmget(form);
    wn_frmcls(form);
    wn_close(formwin);
    setupfinish(cfg, bind);

    status = openwin(status2place);
    if (stat != -2) setupsave(cfg, path, status);
    runend(status, title);
}
