// SPDX-License-Identifier: MIT
#include "keeprun.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "netframe.h"
#include "popdialog.h"
#include "ptrace.h"

namespace {

constexpr std::int64_t daysecs = 86400;
// A header block TOP n 0 may bring at most; a server that sends more is not giving a header.
constexpr std::uint64_t topmost = 1u << 20;
constexpr std::size_t topcmdmax = 24;  // "TOP 9999999 0" and room

// What the store made of a message (keepchoice::seen).
enum seenas : std::uint8_t {
    fresh,      // not in the store, or of another size: fetched as new
    candidate,  // id and size as stored: its header block is asked for
    same,       // id, size and header block as stored: stored already
    differs,    // id and size as stored, another header block: fetched as new
    big,        // too large: not fetched, named
    bigknown,   // too large and named in an earlier run: not fetched, not named again
};

int topwait(const netsess& s) {
    int secs = steptexts(popstep::top).wait;
    return secs ? secs : sockdelay(s);
}

// The lines of an accepted TOP reply up to its lone ".", summed into h: ok, toolong past topmost
// octets, or the failed wait.
netres topbody(netsess& s, char* line, headsum& h) {
    netbody(s, true);
    bodystate body;
    std::uint64_t bytes = 0;
    for (;;) {
        if (netres r = waitline(s, topwait(s)); r != netres::ok) return r;
        bool ended = true;
        std::size_t len = recvline(s, line, &ended);
        bodyline b = bodypiece(body, std::string_view(line, len), ended);
        if (b.last) break;
        bytes += len + 2;
        if (bytes > topmost) {
            netoutofstep(s);
            return netres::toolong;
        }
        headfeed(h, b.text, b.ended);
    }
    netbody(s, false);
    return netres::ok;
}

// TOP n 0 for each message of want, depth of them in flight at most, their sums into heads (by
// message - 1). After a refused one the replies in flight are read and passed over.
getend tops(netsess& s, const std::vector<int>& want, int depth, char* line,
            std::vector<std::uint32_t>& heads) {
    std::size_t sent = 0, read = 0;
    bool refused = false;
    char cmd[topcmdmax];
    while (read < sent || (!refused && sent < want.size())) {
        while (!refused && sent < want.size() && sent - read < static_cast<std::size_t>(depth))
            sendline(s, "TOP %d 0", want[sent++]);
        const int msg = want[read++];
        std::snprintf(cmd, sizeof cmd, "TOP %d 0", msg);
        switch (waitreply(s, topwait(s), line)) {
        case netres::ok: break;
        case netres::toolong:
            netoutofstep(s);
            protoerr(runfail::badreply, cmd, line, steptexts(popstep::top).expected);
            return getend::orderly;
        case netres::closed:
        case netres::failed: return getend::lost;
        }
        if (!popaccepted(line)) {
            if (!refused) protoerr(runfail::badreply, cmd, line, steptexts(popstep::top).expected);
            refused = true;
            continue;
        }
        headsum h;
        switch (topbody(s, line, h)) {
        case netres::ok: break;
        case netres::toolong:
            protoerr(runfail::badreply, cmd, "a header block of more than 1 MiB",
                     steptexts(popstep::top).expected);
            return getend::orderly;
        case netres::closed:
        case netres::failed: return getend::lost;
        }
        heads[static_cast<std::size_t>(msg - 1)] = h.sum;
    }
    return refused ? getend::orderly : getend::next;
}

// The warning that ends a run before any RETR.
getend notfetched(runfail f, const std::string& text) {
    warnbox(f, text.c_str());
    return getend::orderly;
}

}  // namespace

bool keepwanted(const mailopt& o) { return o.pop3keep || o.pop3maxsize > 0; }

void keepsettings(keepchoice& k, const mailopt& o) {
    k.keep = o.pop3keep;
    k.days = o.pop3keep ? o.pop3keepdays : 0;
    k.most = o.pop3maxsize;
}

getend keepchoose(keepchoice& k, netsess& s, const getjournal& g, const sizelist& sizes, int count, int depth,
                  char* line, const char* popplace, const char* account) {
    const auto n = static_cast<std::size_t>(count);
    k.now = static_cast<std::int64_t>(std::time(nullptr));
    if (k.keep && !g.listed) {
        if (g.ids.state != uidlres::ok)
            return notfetched(runfail::badreply,
                              "The server's UIDL listing cannot be used: POP3.KEEP needs it");
        return notfetched(runfail::badreply, "The server offers no UIDL, which POP3.KEEP needs");
    }
    if (!sizes.on || sizes.count != n)
        return notfetched(runfail::badreply,
                          "The server's LIST gives no sizes, which POP3.KEEP and MAXSIZE need");
    if (k.keep && n > keepentriesmax)
        return notfetched(runfail::localfile, "The mailbox holds more messages than POP3.KEEP can keep");
    if (k.keep) {
        switch (keepopen(k.store, popplace, account)) {
        case keepload::fresh:
        case keepload::loaded: break;
        case keepload::damaged:
            return notfetched(runfail::localfile, "The keep store is damaged: nothing fetched");
        case keepload::toobig:
            return notfetched(runfail::localfile, "The keep store is past its bound: nothing fetched");
        case keepload::unreadable:
            return notfetched(runfail::localfile, "The keep store cannot be read: nothing fetched");
        case keepload::noaccount:
            return notfetched(runfail::config, "POP3.KEEP cannot keep a store for this account");
        }
    }
    k.seen.assign(n, fresh);
    std::vector<int> want;
    for (std::size_t i = 0; k.keep && i < n; ++i) {
        const keepentry* e = keepfind(k.store, uidlof(g.ids, i + 1));
        if (!e || e->size != sizes.sizes[i]) continue;
        if (e->oversized) k.seen[i] = k.most && sizes.sizes[i] > k.most ? bigknown : fresh;
        else {
            k.seen[i] = candidate;
            want.push_back(static_cast<int>(i + 1));
        }
    }
    std::vector<std::uint32_t> heads(want.empty() ? 0 : n, 0);
    if (!want.empty())
        if (getend out = tops(s, want, depth, line, heads); out != getend::next) return out;
    k.plan.items.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const int msg = static_cast<int>(i + 1);
        const std::uint64_t size = sizes.sizes[i];
        if (k.seen[i] == candidate) {
            const keepentry* e = keepfind(k.store, uidlof(g.ids, i + 1));
            k.seen[i] = e->head == heads[i] ? same : differs;
            if (k.seen[i] == same) {
                const bool old = k.days > 0 && k.now - e->since > static_cast<std::int64_t>(k.days) * daysecs;
                if (old && (!k.most || size <= k.most))
                    k.plan.items.push_back({msg, false, true, e->head, planend::none, 0});
                continue;
            }
        }
        if (k.seen[i] == bigknown) continue;
        if (k.most && size > k.most) {
            k.seen[i] = big;
            oversized(msg, size);
            continue;
        }
        k.plan.items.push_back({msg, !k.keep, false, 0, planend::none, 0});
    }
    k.chosen = true;
    return getend::next;
}

int keepnew(const keepchoice& k) {
    int n = 0;
    for (const planitem& it : k.plan.items) n += it.compare ? 0 : 1;
    return n;
}

bool keepfinish(keepchoice& k, const getjournal& g, const sizelist& sizes) {
    if (!k.keep || !k.chosen) return true;
    std::vector<keepentry> next;
    std::size_t at = 0;  // the next item of the plan
    for (std::size_t i = 0; i < k.seen.size(); ++i) {
        const int msg = static_cast<int>(i + 1);
        const std::string_view uid = uidlof(g.ids, i + 1);
        const planitem* it = nullptr;
        while (at < k.plan.items.size() && k.plan.items[at].msg < msg) ++at;
        if (at < k.plan.items.size() && k.plan.items[at].msg == msg) it = &k.plan.items[at];
        const keepentry* old = keepfind(k.store, uid);
        if (it && it->end == planend::stored) {
            next.push_back({std::string(uid), sizes.sizes[i], it->got, k.now, false});
        } else if (k.seen[i] == same || k.seen[i] == bigknown) {
            next.push_back(*old);  // a message deleted now is pruned by the run that no longer sees it
        } else if (k.seen[i] == big) {
            next.push_back({std::string(uid), sizes.sizes[i], 0, k.now, true});
        }
    }
    std::sort(next.begin(), next.end(), [](const keepentry& a, const keepentry& b) { return a.uid < b.uid; });
    if (keepsave(k.store, next)) return true;
    filefailed(runfail::localfile, "Unable to write the keep store", k.store.path.c_str(), errno);
    return false;
}
