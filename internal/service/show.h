// qor-pkg show: the details of one package (its catalogue entry and, when installed, the script
// path and port of its record), or the value of one of them with -f.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/model/model.h"
#include "internal/service/args.h"

namespace qor::service {

extern const char* const kShowUsageText;

int handleShow(const Args& args);

// Prints the details of package name, or only the value of the detail line named attribute.
void doShow(std::string_view name, std::optional<std::string_view> attribute = std::nullopt);

// The detail lines of one catalogue entry, each ending in a line feed.
std::string formatPackageDetail(const model::AppInfoStruct& entry);

}  // namespace qor::service
