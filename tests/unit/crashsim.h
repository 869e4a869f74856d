// SPDX-License-Identifier: MIT
// Power cuts replayed from one recorded run: from the calls the fault rig recorded (faultrig.h),
// the files of the given directories as a disk could hold them after a power cut right after any
// one call, in two models of what survives:
//
//   strict   a directory's entries only as of its last fsync (a file created or renamed since is
//            gone or under its old name), each file's bytes only as of its last fsync or fdatasync.
//   inorder  the metadata in order: every create, rename, link and unlink up to the cut is kept,
//            each file's bytes only as flushed (ext4's ordering gives no more than this).
//
// A cut is made after every call that writes, flushes, names or deletes (openat, write, fsync,
// fdatasync, sync_file_range, renameat2, link, unlink) a file of the directories, and after every
// send, whose bytes the peer has whatever becomes of the disk (what the peer made of them is the
// test's to say: rig::sendof finds the call through which a command went out).
//
// What the replay takes for granted, as the programs do it: files are written only by appending
// (none is truncated or written at an offset), an open of an existing name opens that file, and
// a path names a file directly in one of the directories. The files there before the run are
// given and count as flushed. A file's bytes written but not flushed are left out whole: the
// rebuilt file ends where its last flush left it (a shorter file, never garbage).
//
// Two cuts whose rebuilt files are the same have the same key (image::key), so that a test may run
// the next program once for each key and still cover every cut.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "faultrig.h"

namespace crash {

enum class model { strict, inorder };

inline const char* modelname(model m) { return m == model::strict ? "strict" : "inorder"; }

// Files by their full path, with their bytes.
using files = std::map<std::string, std::string>;

// One file as the cut leaves it: its path, the recorded file it is and the bytes of that file kept.
struct kept {
    std::string path;
    std::size_t node = 0;
    std::size_t size = 0;
};

// The files after one cut, in both models. The bytes are the replay's: valid during the visit only.
struct image {
    std::size_t at = 0;  // the cut is right after calls[at]
    model m = model::strict;
    std::vector<kept> entries;                        // by path
    const std::vector<std::string>* bytes = nullptr;  // every recorded file's bytes, by node

    // Equal for two images whose files are the same.
    std::string key() const {
        std::string k;
        for (const kept& e : entries)
            k += e.path + '\0' + std::to_string(e.node) + ':' + std::to_string(e.size) + '\n';
        return k;
    }

    files all() const {
        files out;
        for (const kept& e : entries) out[e.path] = (*bytes)[e.node].substr(0, e.size);
        return out;
    }

    // Puts the files of dir down as this image has them: every file there before is removed.
    void lay(const std::string& dir) const {
        for (const auto& d : std::filesystem::directory_iterator(dir)) std::filesystem::remove(d.path());
        for (const kept& e : entries) {
            if (std::filesystem::path(e.path).parent_path() != std::filesystem::path(dir)) continue;
            std::ofstream out(e.path, std::ios::binary | std::ios::trunc);
            out.write((*bytes)[e.node].data(), static_cast<std::streamsize>(e.size));
        }
    }
};

// ---- the replay ----

struct node {
    std::size_t flushed = 0;  // bytes as of the last fsync or fdatasync
};

struct disk {
    std::vector<std::string> dirs;
    std::vector<std::string> bytes;  // by node: every byte written to it
    std::vector<node> nodes;
    std::map<std::string, std::size_t> live;  // path to node: every change up to now
    std::map<std::string, std::map<std::string, std::size_t>>
        synced;  // dir to its entries as of its last fsync
};

// A path as the directories' paths are given: without a trailing "/" or "/.".
inline std::string plain(std::string p) {
    for (int i = 0; i < 4; ++i) {
        if (p.size() > 1 && p.back() == '/') p.pop_back();
        else if (p.size() > 2 && p.ends_with("/.")) p.resize(p.size() - 2);
        else break;
    }
    return p;
}

inline std::string dirof(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

inline bool watched(const disk& d, const std::string& path) {
    for (const auto& dir : d.dirs)
        if (dir == path || dirof(path) == dir) return true;
    return false;
}

inline bool isdir(const disk& d, const std::string& path) {
    for (const auto& dir : d.dirs)
        if (dir == path) return true;
    return false;
}

inline std::size_t newnode(disk& d, std::string contents, bool flushed) {
    d.nodes.push_back({flushed ? contents.size() : 0});
    d.bytes.push_back(std::move(contents));
    return d.nodes.size() - 1;
}

inline void start(disk& d, const std::vector<std::string>& dirs, const files& before) {
    for (const auto& dir : dirs) {
        d.dirs.push_back(plain(dir));
        d.synced[d.dirs.back()];
    }
    for (const auto& [path, contents] : before) {
        std::size_t n = newnode(d, contents, true);
        d.live[path] = n;
        d.synced[dirof(path)][path] = n;
    }
}

// Whether a cut after c is of interest.
inline bool cutpoint(const disk& d, const rig::call& c) {
    if (c.result < 0) return false;
    if (c.name == "send") return true;
    static const char* const changes[] = {"openat",    "write",     "fsync", "fdatasync",
                                          "syncrange", "renameat2", "link",  "unlink"};
    bool changing = false;
    for (const char* n : changes) changing = changing || c.name == n;
    return changing && (watched(d, plain(c.path)) || (!c.to.empty() && watched(d, plain(c.to))));
}

// One recorded call applied to the disk.
inline void apply(disk& d, const rig::call& c) {
    if (c.result < 0) return;
    std::string p = plain(c.path);
    if (!watched(d, p) && !(c.name == "renameat2" || c.name == "link")) return;
    auto at = d.live.find(p);
    if (c.name == "openat") {
        if (!isdir(d, p) && at == d.live.end()) d.live[p] = newnode(d, {}, false);
    } else if (c.name == "write") {
        if (at != d.live.end()) d.bytes[at->second] += c.data;
    } else if (c.name == "fsync" || c.name == "fdatasync") {
        if (isdir(d, p)) {
            auto& entries = d.synced[p];
            entries.clear();
            for (const auto& [path, n] : d.live)
                if (dirof(path) == p) entries[path] = n;
        } else if (at != d.live.end()) {
            d.nodes[at->second].flushed = d.bytes[at->second].size();
        }
    } else if (c.name == "renameat2" || c.name == "link") {
        std::string to = plain(c.to);
        // The recorder reads a renamed descriptor's path afterwards; the paths given are as named.
        if (at == d.live.end()) return;
        std::size_t n = at->second;
        if (c.name == "renameat2") d.live.erase(at);
        if (watched(d, to)) d.live[to] = n;
    } else if (c.name == "unlink") {
        if (at != d.live.end()) d.live.erase(at);
    }
}

inline image snapshot(const disk& d, std::size_t at, model m) {
    image im;
    im.at = at;
    im.m = m;
    im.bytes = &d.bytes;
    auto add = [&](const std::string& path, std::size_t n) {
        im.entries.push_back({path, n, d.nodes[n].flushed});
    };
    if (m == model::inorder) {
        for (const auto& [path, n] : d.live) add(path, n);
    } else {
        for (const auto& [dir, entries] : d.synced)
            for (const auto& [path, n] : entries) add(path, n);
    }
    std::sort(im.entries.begin(), im.entries.end(),
              [](const kept& a, const kept& b) { return a.path < b.path; });
    return im;
}

// Visits the image of every cut point of calls in both models, in order (strict first at each).
// before holds the files of dirs before the run. Returns the number of cut points.
inline std::size_t eachcut(const std::vector<rig::call>& calls, const std::vector<std::string>& dirs,
                           const files& before, const std::function<void(const image&)>& visit) {
    disk d;
    start(d, dirs, before);
    std::size_t cuts = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        bool cut = cutpoint(d, calls[i]);
        apply(d, calls[i]);
        if (!cut) continue;
        ++cuts;
        visit(snapshot(d, i, model::strict));
        visit(snapshot(d, i, model::inorder));
    }
    return cuts;
}

// The files of dir as they are, by full path (for before): every file, the run locks too.
inline files ondisk(const std::string& dir) {
    files all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        all[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

}  // namespace crash
