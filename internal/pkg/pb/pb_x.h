// The terminal the bars are drawn on: opened once at start-up, asked for its width at each drawing.
#pragma once

#include "internal/pkg/error/error.h"

namespace qor::pb {

// Opens /dev/tty read-only for later width queries. Run once at start-up; a process without a
// controlling terminal just has none (the failure is remembered, not reported).
void OpenTerminal();

// The terminal's current number of columns. Fails with "Not Supported" when OpenTerminal found
// no terminal, and with the system's error when the window-size query fails.
[[nodiscard]] Result<int> terminalWidth();

}  // namespace qor::pb
