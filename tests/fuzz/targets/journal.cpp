// SPDX-License-Identifier: MIT
// The fetch journal's reader: the input is the journal a run finds in popplace. Its first byte
// says how the rest is taken: with its low bit clear as the journal's bytes themselves; with it
// set each line is sealed first (its CRC-32C put behind it, as the journal writes it), so that
// inputs get past the check to the fields; with its next bit set an empty file stands under the
// name of each entry (the file of a message of no bytes, or one that lost them). After the load
// the run's account looks up each id it has entries for, adds one, and forgets its entries as
// after QUIT.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzzinput.h"
#include "journal.h"
#include "sysfault.h"

namespace {

constexpr const char* account = "a@x";

// The journal's files are thrown away after each input: their flushes need not reach the disk.
int noflush(int) { return 0; }

std::string sealed(std::string_view text) {
    std::string out;
    fuzzlines(text, [&](std::string_view line) {
        char check[16];
        std::snprintf(check, sizeof check, " %08x\n", crc32c(crc32cstart, {line.data(), line.size()}));
        out.append(line).append(check);
    });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    systab().fsync = noflush;
    systab().fdatasync = noflush;
    const tmptree& t = fuzztree();
    fuzzclear();
    std::string_view rest = fuzztext(data + 1, size - 1);
    t.write(jnlname, (data[0] & 1) ? sealed(rest) : std::string(rest), jnlmode);

    journal j;
    jnlload r = jnlopen(j, t.path().c_str(), account);
    if (r == jnlload::noaccount) fuzzfail("the account was refused");
    std::vector<std::string> uids;
    for (const jnlentry& e : j.entries) {
        if (e.acct == j.self) uids.emplace_back(e.uid);
        if (data[0] & 2) t.write(e.name, "", 0600);
    }
    for (const std::string& uid : uids) (void)jnlknown(j, uid);
    (void)jnladd(j, "fuzz-uid", "00000001.POP", 3, 0);
    (void)jnlmark(j);
    (void)jnlforget(j);
    return 0;
}
