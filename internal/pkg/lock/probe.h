// Finding out whether another process holds the operation lock, for any user: one who cannot open
// the lock file (it is root's, mode 0600) learns it from the kernel's table of held locks.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace qor::lock {

// Whether a system-changing command (install, remove, update) holds the operation lock. Whoever can
// open the lock file finds out by taking it (and then keeps it until the process ends, so only call
// it when about to end once it is free); other users by the kernel's table of held locks. Where even
// that cannot be read, the lock counts as held.
bool OperationRunning();

// Whether the table of held locks (the text of /proc/locks) shows a whole-file lock (flock) on the
// file with inode ino on device dev; with anyDevice the device is not compared (an overlay file
// system shows its own device to stat but the underlying one to the table).
bool LockTableHolds(std::string_view table, dev_t dev, ino_t ino, bool anyDevice);

}  // namespace qor::lock
