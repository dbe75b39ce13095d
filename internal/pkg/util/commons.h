// Small text helpers shared by the file, process and archive code.
#pragma once

#include <string>
#include <string_view>

namespace qor::util {

// The text without white space at either end (ASCII and the Unicode spaces).
std::string TrimSpace(std::string_view text);

// True when the text can name a package to dpkg: a letter or digit first, then letters, digits and
// "+-.:_" only. Anything else (a leading "-" above all) would reach a program as an option.
bool ValidPackageName(std::string_view name);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUtf8(std::string_view text);

}  // namespace qor::util
