// RunCommand: runs a shell command line and gives back what it printed.
#pragma once

#include <string>

#include "internal/pkg/error/error.h"

namespace qor::command {

// Runs "/bin/sh -c commandLine" with standard input from /dev/null and gives its standard output
// trimmed of white space at both ends (standard error is dropped). Errors as for Execute.
Result<std::string> RunCommand(const std::string& commandLine);

}  // namespace qor::command
