// SPDX-License-Identifier: MIT
// Giving a file a new name without ever replacing a file of that name.
#pragma once

// What a file system without the exclusive rename leaves when the hard link that stands in for it
// worked but the old name cannot be removed.
enum class linkleft {
    both,  // the file keeps both names: it is safe under its new one (a message file)
    undo,  // the new name goes again, so that a file is never under both (a queued file)
};

// Renames from to to (renameat2 with RENAME_NOREPLACE, or a hard link where the file system has
// no exclusive rename): 0, or the errno of the failure (EEXIST when the name is taken).
[[nodiscard]] int renamenew(const char* from, const char* to, linkleft left);
