// Reading the kernel's table of held locks, for users who cannot open the lock file.
#include "internal/pkg/lock/probe.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>

namespace qor::lock {
namespace {

TEST(LockTableTest, OnlyAWholeFileLockOnThatFileCounts) {
    const std::string table =
        "1: POSIX  ADVISORY  WRITE 100 00:29:16 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 101 00:2a:17 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 102 00:29:16 0 EOF\n"
        "3: FLOCK  ADVISORY  READ 103 08:01:1234567 0 EOF\n"
        "4: OFDLCK ADVISORY  READ -1 00:05:99 0 EOF\n";
    struct Case {
        dev_t dev;
        ino_t ino;
        bool anyDevice, held;
    };
    const Case cases[] = {
        {makedev(0, 0x29), 16, false, false},  // a record lock, and a waiter
        {makedev(0, 0x2a), 17, false, true},
        {makedev(8, 1), 1234567, false, true},  // shared locks count too
        {makedev(0, 0x2b), 17, false, false},   // same inode, another device
        {makedev(0, 0x2b), 17, true, true},     // on an overlay the devices differ
        {makedev(0, 5), 99, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LockTableHolds(table, c.dev, c.ino, c.anyDevice), c.held) << major(c.dev) << ":" << c.ino;
    EXPECT_FALSE(LockTableHolds("", makedev(0, 0x2a), 17, true));
}

}  // namespace
}  // namespace qor::lock
