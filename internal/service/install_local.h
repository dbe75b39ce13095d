// Installing a package file the user names on the command line.
#pragma once

#include <string>

#include "internal/pkg/command/runner.h"
#include "internal/pkg/error/error.h"
#include "internal/service/install_setup.h"

namespace qor::service {

// The package file for the user's file at path: its name and version from the file's name
// (demo_1.2.0_arm64.qor.gpg: the package demo in the version 1.2.0; without "_" no name and the
// version 1.0.0), a new work directory, the platform check on.
PackageFile LocalPackageFile(const std::string& path);

// Copies the file at path into the package's fresh work directory, sets it up and checks its
// application record; gives the record's path. On a failure the FAILED callback has been sent
// (when it could not be delivered, its error is the one given). The work directories are gone and
// the user's file is untouched on every way out.
[[nodiscard]] Result<std::string> doInstallLocalFile(command::Runner& runner, const std::string& path,
                                                     const PackageFile& package);

}  // namespace qor::service
