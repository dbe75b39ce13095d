// qor-pkg status: whether an install started with sudo is running, and for which package.
#pragma once

#include <string>

#include "internal/pkg/command/runner.h"
#include "internal/pkg/error/error.h"
#include "internal/service/args.h"

namespace qor::service {

extern const char* const kStatusUsageText;

// The command's handler; the process table is read with the system's programs.
int handleStatus(const Args& args);

// The package names of the running sudo-started installs, one per line, or empty.
[[nodiscard]] Result<std::string> GetInstallingName(command::Runner& runner);

}  // namespace qor::service
