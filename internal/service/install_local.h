// Installing a package file the user names on the command line.
#pragma once

#include <string>

#include "internal/pkg/error/error.h"

namespace qor::service {

// Copies the file at path into a fresh work directory as fileName, sets it up and checks its
// application record; gives the record's path. On a failure the FAILED callback has been sent
// (when it could not be delivered, its error is the one given). The work directories are gone and
// the user's file is untouched on every way out.
Result<std::string> doInstallLocalFile(const std::string& name, const std::string& path,
                                       const std::string& fileName, const std::string& version);

}  // namespace qor::service
