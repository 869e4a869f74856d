// SPDX-License-Identifier: MIT
// The choice of what a retrieval run fetches under POP3.KEEP, POP3.KEEPDAYS and POP3.MAXSIZE,
// after STAT, LIST and UIDL: the keep store read, TOP n 0 for each message whose id and LIST size
// the store holds (pipelined at the fetch's depth), the plan the fetch follows, and at the orderly
// end the store written afresh (keepstore.h says when and why then).
//
// A message is stored already when the store holds its id with its LIST size and the sum of the
// header block TOP gives. Those are not fetched, but for one first stored more than KEEPDAYS days
// ago, which is received again and deleted only when the header block received sums as stored.
// Every other message is fetched and stored; with KEEP it stays on the server (no DELE). A message
// larger than MAXSIZE by LIST is not fetched and is named once (oversized(), netframe.h); with
// KEEP the store remembers it was named, and later runs name it no more.
#pragma once

#include <cstdint>
#include <vector>

#include "getend.h"
#include "getjournal.h"
#include "getpipe.h"
#include "getsize.h"
#include "keepstore.h"
#include "mailopt.h"
#include "netsession.h"

struct keepchoice {
    bool keep = false;       // POP3.KEEP
    int days = 0;            // POP3.KEEPDAYS (0: never)
    std::uint64_t most = 0;  // POP3.MAXSIZE (0: no limit)
    bool chosen = false;     // the plan was made: the fetch follows it
    std::int64_t now = 0;    // the run's time, for the dates of the store
    keepstore store;
    fetchplan plan;
    std::vector<std::uint8_t> seen;  // by message - 1: what the store made of it (keeprun.cpp)
};

// Whether MAILOPT.CFG asks for a choice at all (POP3.KEEP on, or POP3.MAXSIZE given): then CAPA,
// LIST and UIDL are asked for as POP3.CAPA = on asks.
[[nodiscard]] bool keepwanted(const mailopt& o);

// Takes the settings of o into k.
void keepsettings(keepchoice& k, const mailopt& o);

// After STAT, LIST and UIDL of a mailbox of count messages (count above 0): the plan into k.plan.
// next when the fetch may follow it (its items may be none). orderly after the run's warning,
// before any RETR: with KEEP a server without a usable UIDL listing, a listing without sizes, a
// mailbox past the store's bound or a store that cannot be used (damaged, past its bound,
// unreadable); a TOP refused (its protocol error window). lost when a wait failed. depth is the
// fetch's (TOP commands in flight at most), line a buffer of linebufsize bytes.
[[nodiscard]] getend keepchoose(keepchoice& k, netsess& s, const getjournal& g, const sizelist& sizes,
                                int count, int depth, char* line, const char* popplace, const char* account);

// The messages a run with this plan would fetch as new (not those received again to be
// deleted): what --check reports as new with POP3.KEEP.
[[nodiscard]] int keepnew(const keepchoice& k);

// At the orderly end, once the run's files are on disk under their names and their directory is
// flushed, before QUIT: the store written afresh, pruned to the ids the server listed. True when
// there is nothing to write or it was written; false after its warning.
[[nodiscard]] bool keepfinish(keepchoice& k, const getjournal& g, const sizelist& sizes);
