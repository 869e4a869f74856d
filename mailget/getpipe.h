// The pipelined fetch, for a server whose CAPA listing offers PIPELINING (RFC 2449): several RETR
// commands in flight, the replies read in order, the message files of a group flushed together
// and each message's DELE sent once its file is flushed and named.
#pragma once

#include "netsession.h"

// How the pipelined fetch came out.
enum class pipeout {
    orderly,  // the orderly end follows: the directory flushed (unless unsynced is false), QUIT
    lost,     // a wait failed: the end report without QUIT
};

// Fetches messages 1 to count into popplace over s, after STAT. unsynced is set while message
// files are named and their directory not yet flushed. Shows the same status lines, windows and
// alerts as the dialogue of one command at a time; after a refusal or a local failure it sends
// no more commands, reads the replies in flight and passes over what they bring.
[[nodiscard]] pipeout pipefetch(netsess& s, const char* popplace, int count, bool& unsynced);
