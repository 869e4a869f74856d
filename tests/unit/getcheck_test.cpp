// SPDX-License-Identifier: MIT
// The total size of a STAT reply as --check shows it: the second number only, and none where the
// reply states none or one that does not fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "getcheck.h"

TEST(getcheck, stattotal) {
    struct row {
        std::string reply;
        bool stated;
        std::uint64_t size;
    };
    const row rows[] = {
        {"+OK 3 4500", true, 4500},
        {"+OK  3   4500", true, 4500},
        {"+OK 3 4500 octets in the mailbox", true, 4500},
        {"+OK 0 0", true, 0},
        {"+OK 3 9999999999999999999", true, 9999999999999999999u},
        {"+OK 3 10000000000000000000", false, 0},  // twenty digits
        {"+OK 3", false, 0},
        {"+OK 3 ", false, 0},
        {"+OK 3 45x", false, 0},
        {"+OK 3x 4500", false, 0},
        {"+OK", false, 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.reply);
        std::uint64_t size = 7;
        EXPECT_EQ(stattotal(c.reply, size), c.stated);
        EXPECT_EQ(size, c.stated ? c.size : 7u);  // untouched when none is stated
    }
}
