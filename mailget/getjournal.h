// SPDX-License-Identifier: MIT
// The fetch journal in a retrieval run: the UIDL listing after STAT, the look-up once each
// message has been received whole, the entries of a group written and flushed before its files
// are renamed, a checkpoint after the flush of their directory (the order journal.h states), and
// the account's entries forgotten once QUIT is answered. The fetch makes the
// same calls at every depth.
//
// The journal is used only when the CAPA listing offered UIDL (or CAPA was refused and UIDL is
// answered all the same) and the UIDL listing is good; it decides only whether a message received
// is stored, never whether one is received. It never shows anything and never ends the run. What
// became of it (a listing that cannot be used, a journal set aside or not written) is noted in the
// protocol trace only.
#pragma once

#include <cstddef>
#include <string_view>

#include "dropfile.h"
#include "journal.h"
#include "netsession.h"
#include "popdialog.h"

// The longest line of a UIDL listing counted toward its bound: a message number, spaces and an id
// of uidmax characters, with room for a server that pads.
constexpr std::size_t gjlinemost = 128;
// Lines a listing is read for beyond STAT's count: a listing longer than the mailbox is read to
// its end (and turns the journal off) instead of being cut short.
constexpr std::size_t gjlinesbeyond = 65536;

struct getjournal {
    uidllist ids;         // the unique ids, by message number
    journal jnl;          // opened whenever UIDL was offered or answered, so that QUIT can forget
                          // the account
    bool listed = false;  // the UIDL listing was read whole and is good
    bool on = false;      // the listing is good and the journal read: messages are looked up and added
    bool gone = true;     // gjforget has nothing to do: no journal was opened
};

// The listing after an accepted UIDL for a mailbox of count messages into g.ids (its lines dot-
// unstuffed and judged, all of it against one deadline of secs, the lines into line, linebufsize
// bytes): the session's outcome of the wait, ok also when the listing cannot be used (the trace
// says why); toolong past its bound.
[[nodiscard]] netres gjlisting(getjournal& g, netsess& s, int secs, char* line, int count);

// UIDL was refused: the trace says so.
void gjrefused();

// After the UIDL listing, or where the run asks for none (no mail) but the server offers UIDL:
// the journal of popplace for account read, so that QUIT can forget the account; messages are
// looked up only when the listing was good.
void gjopen(getjournal& g, const char* popplace, std::string_view account);

enum class gjseen {
    store,    // not stored by an earlier run, or another message under its id: stored as any
    stored,   // the same message stored by an earlier run and flushed: not stored again
    checked,  // the same message stored by an earlier run, its file there whole and now flushed:
              // not stored again, and the directory is flushed before QUIT (the entry is added
              // to this run's journal)
};

// Once message i (1 to the count) has been received whole by w, before its file is handed on:
// whether an earlier run stored it, by its id, its size and its sum. Its DELE follows either way.
[[nodiscard]] gjseen gjknown(getjournal& g, int i, const dropwriter& w);

// Before message i's handed file is renamed: its entry under the name it is to get (no flush of
// its own), from the file's name, size and sum.
void gjadd(getjournal& g, int i, const dropfile& f);

// After the entries of a group (or of one file) are added, before the first of its files is
// renamed: the journal's flush.
void gjflush(getjournal& g);

// Right before message i's file is renamed with gjdraw as its draw: a name taken meanwhile and
// drawn again then gets its entry, flushed, before the rename to it is tried.
void gjnaming(getjournal& g, int i, const dropfile& f);

// dropdraw, followed for the file of gjnaming by its entry under the new name, flushed.
void gjdraw(char (&name)[dropnamesize]);

// A file whose entry was added could not be named: the journal is written no more in this run.
void gjhalt(getjournal& g);

// After a group's files are named and their directory flushed: the checkpoint, and the journal's
// flush.
void gjmark(getjournal& g);

// After QUIT is answered "+": this account's entries leave the journal.
void gjforget(getjournal& g);
