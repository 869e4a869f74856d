// SPDX-License-Identifier: MIT
// The queue of outgoing message files: the *.SMT files of one directory, in directory order.
#pragma once

#include <dirent.h>

#include <string>
#include <string_view>

#include "dirpath.h"
#include "fileid.h"

// One queued file: its name in the directory, its full path (the prefix and the name), and the
// identity of the regular file the scan found under that name.
struct mailentry {
    std::string name;
    std::string path;
    fileid id;
};

// The scan of one queue directory, from findmail to the last nextmail.
class mailscan {
public:
    mailscan() = default;
    ~mailscan() { stop(); }
    mailscan(const mailscan&) = delete;
    mailscan& operator=(const mailscan&) = delete;

    std::string prefix;  // the directory as a prefix: "" or ending in "/"
    DIR* dir = nullptr;  // the open directory, null once the scan is over

    void stop() {
        if (dir) closedir(dir);
        dir = nullptr;
    }
};

// True for a name that ends in ".SMT" in any case and does not begin with "." (hidden).
bool smtname(std::string_view name);

// Starts the scan of dir and gives its first eligible file into e: an entry that is itself a
// regular file (a symbolic link is not one, whatever it points at) with an SMT name. False when
// there is none or the directory cannot be read.
[[nodiscard]] bool findmail(mailscan& s, std::string_view dir, mailentry& e);

// The next eligible file of the same scan; false when there is none left.
[[nodiscard]] bool nextmail(mailscan& s, mailentry& e);
