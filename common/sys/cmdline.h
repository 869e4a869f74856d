// SPDX-License-Identifier: MIT
// The command line of the three programs: every argument is looked at before anything else
// happens. --help and --version are known to every program; each adds its own options.
#pragma once

#include <span>
#include <string_view>
#include <vector>

// One option of a program beyond --help and --version.
struct argopt {
    std::string_view name;  // with its leading "--"
    bool hasvalue;          // takes a value: "--name VALUE" or "--name=VALUE"
};

// One of the program's options as it stood on the command line, in order.
struct arggot {
    std::size_t opt;         // its index in the program's table
    std::string_view value;  // its value; empty for an option without one
};

// What the command line asks for.
enum class argask {
    run,      // only the program's own options, or none: the run goes on
    help,     // --help
    version,  // --version
    bad,      // an unknown argument, an option without its value, or a value where none belongs
};

// What was wrong with a bad command line: the argument, and how it was wrong.
enum class argfault {
    unknown,  // no option of that name, or an argument that is no option
    novalue,  // an option that takes a value stands last
    value,    // "--name=VALUE" for an option that takes none
};
struct argbad {
    std::string_view arg;  // the option's name, or the argument as it stood
    argfault fault = argfault::unknown;
};

// The arguments after the program's name; none when even the name is missing.
[[nodiscard]] std::span<char* const> argsafter(int argc, char** argv);

// Reads args (argv without argv[0]) against the program's table, putting its options into got
// and, for a bad command line, the first bad argument into bad. A bad argument wins over --help,
// and --help over --version.
[[nodiscard]] argask argscan(std::span<char* const> args, std::span<const argopt> opts,
                             std::vector<arggot>& got, argbad& bad);

// Answers help (the usage on standard output) and version ("prog 1.2.0"), both exit code 0, and
// bad (two lines on standard error: what was wrong with which argument, and where the usage is;
// exit code 64), and gives the code the program ends with; argrun for run, when the program goes
// on.
constexpr int argrun = -1;
[[nodiscard]] int argreply(argask ask, std::string_view prog, std::string_view usage, const argbad& bad);
