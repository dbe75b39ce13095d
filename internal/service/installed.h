// qor-pkg installed: the installed packages and their versions, from the application records.
#pragma once

#include <span>

#include "internal/pkg/records/application_json.h"
#include "internal/service/args.h"

namespace qor::service {

extern const char* const kInstalledUsageText;

int handleInstalled(const Args& args);

// Prints the installed table (sorted by package name in byte order); nothing at all for no records.
void doFormatPrint(std::span<const records::InstalledPackage> records);

}  // namespace qor::service
