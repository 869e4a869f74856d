// SPDX-License-Identifier: MIT
#include "cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "names.h"
#include "safetext.h"

#ifndef QM_VERSION
#define QM_VERSION "0"
#endif

namespace {

constexpr std::string_view helpname = "--help";
constexpr std::string_view versionname = "--version";

// The index of name in opts, or opts.size().
std::size_t findopt(std::span<const argopt> opts, std::string_view name) {
    std::size_t i = 0;
    while (i < opts.size() && opts[i].name != name) ++i;
    return i;
}

void putall(std::string_view text, std::FILE* f) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

// The two lines of a bad command line; the argument's control bytes written as \xNN.
std::string badline(std::string_view prog, const argbad& bad) {
    std::string p(prog);
    std::string shown;
    safetext(shown, bad.arg, textset::ascii);
    std::string what;
    switch (bad.fault) {
    case argfault::unknown:
        what = bad.arg.starts_with("-") ? "unknown option '" + shown + "'"
                                        : "unexpected argument '" + shown + "'";
        break;
    case argfault::novalue: what = "option '" + shown + "' needs a value"; break;
    case argfault::value: what = "option '" + shown + "' takes no value"; break;
    }
    return p + ": " + what + "\nTry '" + p + " --help' for the usage.\n";
}

}  // namespace

std::span<char* const> argsafter(int argc, char** argv) {
    if (argc < 1 || !argv) return {};
    return {argv + 1, static_cast<std::size_t>(argc - 1)};
}

argask argscan(std::span<char* const> args, std::span<const argopt> opts, std::vector<arggot>& got,
               argbad& bad) {
    bool help = false, version = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == helpname) {
            help = true;
            continue;
        }
        if (arg == versionname) {
            version = true;
            continue;
        }
        // "--name=VALUE" names its option before the "=".
        std::size_t eq = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
        std::string_view name = arg.substr(0, eq);
        std::size_t at = findopt(opts, name);
        if (name == helpname || name == versionname) {
            bad = {name, argfault::value};
            return argask::bad;
        }
        if (at == opts.size()) {
            bad = {arg.starts_with("--") ? name : arg, argfault::unknown};
            return argask::bad;
        }
        if (!opts[at].hasvalue) {
            if (eq != std::string_view::npos) {
                bad = {name, argfault::value};
                return argask::bad;
            }
            got.push_back({at, {}});
        } else if (eq != std::string_view::npos) {
            got.push_back({at, arg.substr(eq + 1)});
        } else {
            if (i + 1 == args.size()) {
                bad = {name, argfault::novalue};
                return argask::bad;
            }
            got.push_back({at, args[++i]});
        }
    }
    if (help) return argask::help;
    if (version) return argask::version;
    return argask::run;
}

int argreply(argask ask, std::string_view prog, std::string_view usage, const argbad& bad) {
    switch (ask) {
    case argask::run: return argrun;
    case argask::help: putall(usage, stdout); return 0;
    case argask::version:
        std::printf("%.*s %s\n", static_cast<int>(prog.size()), prog.data(), QM_VERSION);
        std::fflush(stdout);
        return 0;
    case argask::bad: putall(badline(prog, bad), stderr); return exitusage;
    }
    return exitusage;
}
