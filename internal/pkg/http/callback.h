#pragma once

#include <optional>
#include <string>

#include "internal/pkg/error/error.h"

namespace qor::http {

// Tells the platform's application service how an install or removal ended: once per process.
// Whichever outcome is told first (the command's, or the watcher's USER_CANCELLED) is the only one;
// a later call sends nothing and answers no error.
[[nodiscard]] Status DoCallback(const std::string& action, const std::string& package,
                                const std::string& reason, bool success,
                                const std::optional<std::string>& packageJsonPath = std::nullopt);

}  // namespace qor::http
