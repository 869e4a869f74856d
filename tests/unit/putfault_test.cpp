// SPDX-License-Identifier: MIT
// mailput's queue files under faults of the seam: a file that cannot be read to its end is never
// finished with "." and stays queued; a delivered file whose removal fails stays where it is.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "faultsrv.h"

namespace {

using rig::runout;

bool isqueued(const std::string& path) { return rig::endswith(path, ".SMT"); }

int queuereads = 0;

// The first read of the queue file is whole; the next fails.
ssize_t readfailshalfway(int fd, void* b, std::size_t n) {
    if (isqueued(rig::fdpath(fd)) && ++queuereads > 1) {
        errno = EIO;
        return -1;
    }
    return sysreal().read(fd, b, n);
}

int unlinkrefused(const char* path) {
    if (isqueued(path)) {
        errno = EACCES;
        return -1;
    }
    return sysreal().unlink(path);
}

struct putrow {
    const char* name;
    void (*arm)();
    const char* warning;  // the alert shown, with the queued path after it; null for none
    bool finished;        // the message ended with "." on the wire
    const char* end;      // how the connection ended
};

const putrow putrows[] = {
    {"a read error halfway through the file", [] { rig::inner.read = readfailshalfway; },
     "FATAL!!! Couldn't read ", false, "reset"},
    {"the removal after the 2xx to \".\" fails", [] { rig::inner.unlink = unlinkrefused; }, nullptr, true,
     "quit"},
};

class putfault : public ::testing::Test {
protected:
    void TearDown() override {
        rig::inner = sysreal();
        queuereads = 0;
    }
};

TEST_F(putfault, thequeuedfilestays) {
    for (const auto& row : putrows) {
        SCOPED_TRACE(row.name);
        rig::putscene s;
        queuereads = 0;
        row.arm();
        runout r = s.run();
        rig::inner = sysreal();
        std::string ui;
        for (const auto& u : r.ui) ui += "[" + u + "] ";

        auto left = rig::files(s.queuedir);
        ASSERT_EQ(left.size(), 1u) << ui;
        EXPECT_EQ(left["A.SMT"], s.queued);

        std::string wire = s.box.received;
        std::size_t data = wire.find("DATA\r\n");
        ASSERT_NE(data, std::string::npos);
        EXPECT_EQ(wire.find("\r\n.\r\n", data) != std::string::npos, row.finished);
        ASSERT_EQ(s.box.ends.size(), 1u);
        EXPECT_EQ(s.box.ends[0], row.end);

        bool warned = false, done = false;
        for (const auto& u : r.ui) {
            warned = warned || u.rfind("warnbox:", 0) == 0;
            done = done || u == "status:\n  DONE!!!";
        }
        if (row.warning) {
            EXPECT_NE(ui.find(std::string("[warnbox:") + row.warning + s.queuedir + "/A.SMT]"),
                      std::string::npos)
                << ui;
            EXPECT_FALSE(done) << ui;
        } else {
            // Nothing tells the user that the file is still queued: the run looks delivered.
            EXPECT_FALSE(warned) << ui;
            EXPECT_TRUE(done) << ui;
        }
    }
}

// With CHUNKING the same read error sends no BDAT LAST: the replies in flight are read, the
// warning names the file, the connection is reset and the file stays as it was.
TEST_F(putfault, chunkedfilestays) {
    rig::putscene s(true);
    rig::inner.read = readfailshalfway;
    runout r = s.run();
    rig::inner = sysreal();
    std::string ui;
    for (const auto& u : r.ui) ui += "[" + u + "] ";
    auto left = rig::files(s.queuedir);
    ASSERT_EQ(left.size(), 1u) << ui;
    EXPECT_EQ(left["A.SMT"], s.queued);
    const std::string& wire = s.box.received;
    EXPECT_NE(wire.find("EHLO "), std::string::npos) << ui;
    EXPECT_NE(wire.find("RCPT TO:<rcpt@test>\r\n"), std::string::npos);
    EXPECT_EQ(wire.find(" LAST\r\n"), std::string::npos);
    EXPECT_EQ(wire.find("DATA\r\n"), std::string::npos);
    ASSERT_EQ(s.box.ends.size(), 1u);
    EXPECT_EQ(s.box.ends[0], "reset");
    EXPECT_NE(ui.find("[warnbox:FATAL!!! Couldn't read " + s.queuedir + "/A.SMT]"), std::string::npos) << ui;
    EXPECT_EQ(ui.find("DONE!!!"), std::string::npos) << ui;
}

}  // namespace
