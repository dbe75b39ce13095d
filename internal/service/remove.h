// qor-pkg remove: purges one installed application with dpkg, deletes its record and icon, and
// tells the platform's application service how it went.
#pragma once

#include <string>

#include "internal/pkg/error/error.h"
#include "internal/service/args.h"

namespace qor::service {

// The command's handler: root check, then handleRemove. Gives the exit status (always 0).
int Remove(const Args& args);

// Lock (taken before the arguments are looked at), argument forms, the removal and its callback.
int handleRemove(const Args& args);

// Removes one package: refuses the protected name and packages without a record, purges the
// package, then deletes its record and icon. The cause of a failure has been logged.
Status doRemove(const std::string& name);

// Shows the package's reverse dependencies, then purges it; gives the purge's error.
Status handleDpkg(const std::string& name);

}  // namespace qor::service
