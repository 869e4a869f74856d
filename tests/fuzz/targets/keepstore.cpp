// SPDX-License-Identifier: MIT
// The keep store's reader: the input is the store a run finds in popplace. With the first byte's
// low bit set its last line is sealed first (the count and the CRC-32C put behind the rest, as a
// run writes them), so that inputs get past the check to the entries. A store that is read is
// written again and must read back the same.
#include <cstdio>
#include <string>
#include <vector>

#include "crc32c.h"
#include "fuzzinput.h"
#include "keepstore.h"

namespace {

constexpr const char* account = "a@x";

std::string sealed(std::string_view text) {
    std::string body(text);
    std::size_t lines = 0;
    for (char ch : body) lines += ch == '\n';
    char last[64];
    std::snprintf(last, sizeof last, "S %zu %08x\n", lines ? lines - 1 : 0, crc32c(crc32cstart, body));
    return body + last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest = fuzztext(data + 1, size - 1);
    const std::string bytes = (data[0] & 1) ? sealed(rest) : std::string(rest);
    std::vector<keepentry> es;
    if (keepparse(bytes, account, es) != keepload::loaded) {
        if (!es.empty()) fuzzfail("entries kept from a store not read");
        return 0;
    }
    std::vector<keepentry> again;
    if (keepparse(keepbytes(es, account), account, again) != keepload::loaded || again.size() != es.size())
        fuzzfail("a store written does not read back");
    return 0;
}
