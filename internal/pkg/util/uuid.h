#pragma once

#include <string>

namespace qor::util {

// A random (version 4) UUID as 36 lower-case characters.
std::string NewUuid();

}  // namespace qor::util
