// Finding out whether another process holds the operation lock, for any user and without ever
// holding it: from the kernel's table of held locks.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace qor::lock {

// Whether a system-changing command (install, remove, update) holds the operation lock. The lock is
// only looked at, never taken, so no command is ever turned away by a probe. Where the table cannot
// be read, the lock counts as held.
bool OperationRunning();

// Whether the table of held locks (the text of /proc/locks) shows a whole-file lock (flock) on the
// file with inode ino on device dev; with anyDevice the device is not compared (an overlay file
// system shows its own device to stat but the underlying one to the table).
bool LockTableHolds(std::string_view table, dev_t dev, ino_t ino, bool anyDevice);

}  // namespace qor::lock
