// SPDX-License-Identifier: MIT
#include "getjournal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ptrace.h"

namespace {

constexpr std::size_t notesize = 160;  // a note of the trace: a short text and a journal's name

// What a listing that cannot be used had wrong, for the trace.
const char* uidlwhy(uidlres r) {
    switch (r) {
    case uidlres::ok: return "good";
    case uidlres::toobig: return "more messages than the journal keeps";
    case uidlres::badline: return "a line without a message number and an id";
    case uidlres::badnumber: return "a message number out of range";
    case uidlres::repeatednumber: return "a message listed twice";
    case uidlres::badid: return "an id that is not 1 to 70 printable characters";
    case uidlres::repeatedid: return "an id given to two messages";
    case uidlres::toomany: return "more lines than messages";
    case uidlres::missing: return "a message without an id";
    }
    return "unknown";
}

// A note of the trace ("Journal: " and the text); never anything on the screen.
__attribute__((format(printf, 1, 2))) void note(const char* fmt, ...) {
    // The prefix takes 9 characters, so 151 bytes are left for the text and its terminator;
    // vsnprintf cuts a longer one.
    char text[notesize] = "Journal: ";
    std::size_t at = std::strlen(text);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text + at, sizeof text - at, fmt, ap);
    va_end(ap);
    ptnote(text);
}

void uidlseen(void* ctx, std::string_view text) {
    if (text == ".") return;
    // Undoes dot-stuffing: a line sent as "..5" is taken as ".5". The lone "." has to be ruled out
    // before this, or it would become an empty entry.
    if (!text.empty() && text[0] == '.') text.remove_prefix(1);
    (void)uidladd(*static_cast<uidllist*>(ctx), text);
}

// The listing after an accepted UIDL into g.ids; ok also when it cannot be used.
netres listing(getjournal& g, netsess& s, int secs, char* line, int count) {
    auto n = static_cast<std::size_t>(count);
    (void)uidlbegin(g.ids, n);
    // With a count of 10 the lines may take (10 + 65536) * 128 = 8389888 bytes on top of replymax.
    return waitreply(s, secs, line, listgoes, {uidlseen, &g.ids},
                     replymax + (n + gjlinesbeyond) * gjlinemost);
}

void opened(jnlload r) {
    switch (r) {
    case jnlload::fresh:
    case jnlload::loaded: break;
    case jnlload::torn: note("its last line was cut off and is left out"); break;
    case jnlload::setaside:
        note("damaged or unreadable, set aside as %.*s", static_cast<int>(jnlasidename.size()),
             jnlasidename.data());
        break;
    case jnlload::lost: note("damaged or unreadable and cannot be set aside; none in this run"); break;
    case jnlload::noaccount: note("the account cannot be journaled; none in this run"); break;
    }
}

void written(jnlput r) {
    if (r == jnlput::failed) note("cannot be written; none for the rest of the run");
}

}  // namespace

netres gjlisting(getjournal& g, netsess& s, int secs, char* line, int count) {
    g.on = g.listed = false;
    if (netres r = listing(g, s, secs, line, count); r != netres::ok) return r;
    uidlres r = uidlend(g.ids);
    g.listed = r == uidlres::ok;
    if (!g.listed) note("not used; the UIDL listing has %s", uidlwhy(r));
    return netres::ok;
}

void gjrefused() { note("not used; UIDL was refused"); }

void gjopen(getjournal& g, const char* popplace, std::string_view account) {
    // Read also without a listing (no mail, a bad one): after QUIT the account's entries go.
    jnlload r = jnlopen(g.jnl, popplace, account);
    opened(r);
    g.gone = !g.jnl.on;
    g.on = g.listed && g.jnl.on;
}

gjseen gjknown(getjournal& g, int i, const dropwriter& w) {
    if (!g.on || w.failed) return gjseen::store;
    std::string_view uid = uidlof(g.ids, static_cast<std::size_t>(i));
    jnlentry hit;
    // What the file would hold: the bytes written and those still in its buffer.
    jnlbody body{w.file.size + w.used, crc32c(w.file.sum, {w.buf, w.used})};
    switch (jnlknown(g.jnl, uid, body, &hit)) {
    case jnlfind::absent:
    case jnlfind::differs: return gjseen::store;
    case jnlfind::stored: return gjseen::stored;
    case jnlfind::checked: break;
    }
    // Into this run's journal as well, so that this run's checkpoint confirms it.
    written(jnladd(g.jnl, uid, hit.name, hit.size, hit.sum));
    return gjseen::checked;
}

void gjadd(getjournal& g, int i, const dropfile& f) {
    if (!g.on) return;
    // f.sum covers the file's bytes only if the caller set f.summing before writing it, as the
    // callers do once the journal is in use.
    written(jnladd(g.jnl, uidlof(g.ids, static_cast<std::size_t>(i)), f.name, f.size, f.sum));
}

void gjflush(getjournal& g) {
    if (g.on) written(jnlflush(g.jnl));
}

namespace {

// The file being renamed, for gjdraw.
struct naming {
    getjournal* g = nullptr;
    int msg = 0;
    std::uint64_t size = 0;
    std::uint32_t sum = 0;
};
naming named;

}  // namespace

void gjnaming(getjournal& g, int i, const dropfile& f) { named = {&g, i, f.size, f.sum}; }

void gjdraw(char (&name)[dropnamesize]) {
    dropdraw(name);
    getjournal* g = named.g;
    if (!g || !g->on) return;
    written(jnladd(g->jnl, uidlof(g->ids, static_cast<std::size_t>(named.msg)), name, named.size, named.sum));
    gjflush(*g);
}

void gjhalt(getjournal& g) {
    if (!g.on || !g.jnl.writable) return;
    jnlhalt(g.jnl);
    note("not written for the rest of the run: a file could not be named");
}

void gjmark(getjournal& g) {
    if (g.on) written(jnlmark(g.jnl));
}

void gjforget(getjournal& g) {
    if (g.gone) return;
    // Set before the journal is touched, so a second call returns at once; clearing on turns later
    // look-ups into plain fetches and later additions into nothing.
    g.gone = true;
    g.on = false;
    switch (jnlforget(g.jnl)) {
    case jnldrop::ok:
    case jnldrop::off: break;
    case jnldrop::removed: note("could not be written afresh and was removed"); break;
    case jnldrop::failed: note("this account's entries could not be removed"); break;
    }
}
