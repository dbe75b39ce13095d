// The operation lock: one system-changing command at a time, never waited for.
#pragma once

#include "internal/pkg/error/error.h"

namespace qor::lock {

// Takes the exclusive lock on /var/lib/qor-pkg/lock without waiting. Once taken it is held until
// the process ends, however it ends. Fails at once (EWOULDBLOCK) while another process holds it.
// Run by root, the file is root's own plain file (0600), opened without following a link; whatever
// else holds its name (left by an earlier version, or by another user) is replaced, with a note.
[[nodiscard]] Status Lock();

// Whether this process holds the lock (some Lock() call succeeded).
bool Held();

}  // namespace qor::lock
