// qor-pkg status: whether an install started with sudo is running, and for which package.
#pragma once

#include <string>

#include "internal/pkg/error/error.h"
#include "internal/service/args.h"

namespace qor::service {

extern const char* const kStatusUsageText;

int handleStatus(const Args& args);

// The package names of the running sudo-started installs, one per line, or empty.
Result<std::string> GetInstallingName();

}  // namespace qor::service
