// qor-pkg remove: purges one installed application with dpkg, deletes its record and icon, and
// tells the platform's application service how it went.
#pragma once

#include <string>

#include "internal/pkg/command/runner.h"
#include "internal/pkg/error/error.h"
#include "internal/service/args.h"

namespace qor::service {

// The command's handler, run by root with the operation lock held (taken before the arguments are
// looked at): argument forms, the removal with the system's programs, and its callback. Gives the
// exit status (always 0).
int handleRemove(const Args& args);

// Removes one package: refuses the protected name and packages without a record, purges the
// package, then deletes its record and icon. The cause of a failure has been logged.
[[nodiscard]] Status doRemove(command::Runner& runner, const std::string& name);

// Shows the package's reverse dependencies, then purges it; gives the purge's error.
[[nodiscard]] Status handleDpkg(command::Runner& runner, const std::string& name);

}  // namespace qor::service
