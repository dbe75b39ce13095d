#pragma once

#include <string>

#include "internal/pkg/error/error.h"

namespace qor::http {

// The local address of the interface that routes towards the outbound probe address (a setting).
// Nothing is sent: connecting a UDP socket only makes the kernel choose the route.
[[nodiscard]] Result<std::string> GetOutBoundIP();

}  // namespace qor::http
