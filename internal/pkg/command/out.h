// Execute: runs one program and shows its output through the logger as it comes.
#pragma once

#include <string>
#include <vector>

#include "internal/pkg/error/error.h"

namespace qor::command {

// Runs command[0] with its arguments (no shell) through a keeper (keeper.h). Its standard output
// and error, in chunks of at most 1024 bytes, go to /temp/qor-pkg/sys-shell.log (made afresh for
// each run) and through the logger the plain way; the logs keep receiving them when the tool ends
// before the program. Fails without running anything when the shell log cannot be made (for
// example while /temp/qor-pkg is missing); otherwise "exit status N", "signal: <name>" or the
// system's error when the program cannot be started.
[[nodiscard]] Status Execute(const std::vector<std::string>& command);

}  // namespace qor::command
