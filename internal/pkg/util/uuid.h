#pragma once

#include <string>
#include <string_view>

namespace qor::util {

// A random (version 4) UUID as 36 lower-case characters.
std::string NewUuid();

// Whether text has the form NewUuid gives: 36 characters, lower-case hexadecimal digits in groups
// of 8, 4, 4, 4 and 12 joined by "-".
bool IsUuid(std::string_view text);

}  // namespace qor::util
