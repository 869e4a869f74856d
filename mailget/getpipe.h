// SPDX-License-Identifier: MIT
// The fetch of a retrieval run, after STAT: RETR and DELE for every message over one window of
// commands in flight, of a depth the server allows. A server whose CAPA listing offers PIPELINING
// (RFC 2449) gets pipedepth RETR commands in flight, the message files of a group flushed together
// and each message's DELE sent once its file is flushed and named. Every other server gets one
// command at a time (depth 1), whose group is the whole run: each file flushed and named as it is
// stored, its DELE right after, the directory flushed once before QUIT.
#pragma once

#include <cstdint>
#include <vector>

#include "getend.h"
#include "getjournal.h"
#include "getsize.h"
#include "netsession.h"

// RETR commands in flight at most (sent, their message not yet read to its end). 200 x 4 KB from
// Dovecot through the delay proxy, medians of three runs (bench_mailget slow), mailget against
// mpop 1.4.18:
//   N      50 ms round trip   100 ms round trip   round trips
//   32     0.67 s / 0.95 s    1.24 s / 1.48 s     11
//   64     0.45 s / 0.97 s    0.84 s / 1.47 s     7
//   96     0.40 s / 0.95 s    0.74 s / 1.41 s     6
//   128    0.35 s / 0.95 s    0.62 s / 1.42 s     5
//   160    0.35 s / 0.81 s    0.62 s / 1.49 s     5
// 128 is where more stops paying; its commands not yet answered still fit the send queue.
constexpr int pipedepth = 128;

// What became of a message of a plan.
enum class planend : std::uint8_t {
    none,     // not received whole (the fetch ended before it), or not stored
    stored,   // received and stored in a file of this run, or one the journal had from an earlier run
    deleted,  // a compare: received whole with the header block expected, no file, its DELE sent
};

// One message a run fetches.
struct planitem {
    int msg = 0;
    bool dele = true;        // its DELE goes once its file is named (false: kept on the server)
    bool compare = false;    // POP3.KEEPDAYS: received, and deleted without a file only when its
                             // header block sums to head (else stored and kept as any new one)
    std::uint32_t head = 0;  // with compare: the sum the store holds
    planend end = planend::none;
    std::uint32_t got = 0;  // once received: the sum of its header block (keepstore.h)
};

// The messages of a run, by ascending number.
struct fetchplan {
    std::vector<planitem> items;
};

// Fetches messages 1 to count into popplace over s, depth RETR commands in flight at most (1 or
// pipedepth). unsynced is set while message files are named and their directory not yet flushed
// (with depth 1 it stays set to the end: the run's top flushes the directory before QUIT). Shows
// the status lines, windows and alerts of every message; after a refusal or a local failure it
// sends no more commands and, with more than one in flight, reads the replies in flight and passes
// over what they bring. Every message is received; one the journal knows an earlier run stored is
// not stored again, and its DELE goes with its group's. Each file is journaled once it is named,
// and each group's flush is a checkpoint. A message shorter than its size in sizes ends the fetch
// as a refused reply does, except that the replies in flight are not read (QUIT passes over them);
// whenever every command sent has been answered, a byte that stands unread is one no command asked
// for. Returns orderly (the orderly end follows), lost (a wait failed: the end report without QUIT)
// or broken (a byte came that no command asked for: its window has been shown and the connection
// reset; nothing more is sent).
//
// With plan given only the messages it lists are fetched, in its order (ascending numbers), each
// as its item says; count is then STAT's, for the status lines. Without one every message from 1
// to count is fetched and deleted.
[[nodiscard]] getend fetchall(netsess& s, int depth, const char* popplace, int count, bool& unsynced,
                              getjournal& jnl, const sizelist& sizes, fetchplan* plan = nullptr);
