// qor-pkg installing P: follows the process log of a running install of P as it grows, and ends
// within about a second after that install ends. Works for every user: one who cannot open the
// lock file (it is root's, mode 0600) learns from the kernel whether the lock is held.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/service/args.h"

namespace qor::service {

int handleInstalling(const Args& args);

// Whether a system-changing command (install, remove, update) holds the operation lock. Root finds
// out by taking it (and then keeps it until the process ends, so only call it when about to end
// once it is free); other users by the kernel's table of held locks.
bool operationRunning();

// Whether the table of held locks (the text of /proc/locks) shows a whole-file lock (flock) on the
// file with inode ino on device dev; with anyDevice the device is not compared (an overlay file
// system shows its own device to stat but the underlying one to the table).
bool lockTableHolds(std::string_view table, dev_t dev, ino_t ino, bool anyDevice);

// The offset in text where its last n lines begin (a last line without a line end counts).
size_t lastLinesStart(std::string_view text, int n);

}  // namespace qor::service
