// qor-pkg install: the latest version from the package center, a given version, or a package file
// on disk; the platform's application service is told the outcome.
#pragma once

#include <string>

#include "internal/pkg/command/runner.h"
#include "internal/service/args.h"

namespace qor::service {

// The install command's usage text (also the answer of "installing help").
extern const char* const kInstallUsage;

// The command's handler, run by root with the operation lock held: argument forms, the chosen
// install (with the system's programs) and the operation log. Gives the exit status.
int handleInstall(const Args& args);

// The three forms. Each gives 0 when the command goes on to write the operation log, or the
// status the process ends with at once.
int doInstallOnlinePackage(command::Runner& runner, const std::string& name);
int doInstallOnlinePackageVersion(command::Runner& runner, const std::string& name,
                                  const std::string& version);
int doInstallLocalPackage(command::Runner& runner, const std::string& path);

}  // namespace qor::service
