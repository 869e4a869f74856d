// SPDX-License-Identifier: MIT
// Temporary directory trees for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A temporary directory, removed with everything in it when the object goes; searchable by all,
// so that a program run under an unprivileged uid can reach it.
class tmptree {
public:
    tmptree();
    ~tmptree();
    tmptree(const tmptree&) = delete;
    tmptree& operator=(const tmptree&) = delete;
    const std::string& path() const { return path_; }
    std::string at(std::string_view rel) const;  // path() + "/" + rel
    void write(std::string_view rel, std::string_view bytes, int mode = 0644) const;
    std::string read(std::string_view rel) const;  // "" when missing
    bool exists(std::string_view rel) const;
    void mkdir(std::string_view rel, int mode = 0777) const;
    std::vector<std::string> list(std::string_view rel = "") const;  // sorted names, "." entries too
    // The same without the run locks that mailget and mailput leave in their directories.
    std::vector<std::string> mailfiles(std::string_view rel = "") const;

private:
    std::string path_;
};
