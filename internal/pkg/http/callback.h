#pragma once

#include <optional>
#include <string>

#include "internal/pkg/error/error.h"

namespace qor::http {

// Tells the platform's application service how an install or removal ended.
[[nodiscard]] Status DoCallback(const std::string& action, const std::string& package,
                                const std::string& reason, bool success,
                                const std::optional<std::string>& packageJsonPath = std::nullopt);

}  // namespace qor::http
