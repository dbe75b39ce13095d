// Small text helpers shared by the file, process and archive code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::util {

// The text without white space at either end (ASCII and the Unicode spaces).
std::string TrimSpace(std::string_view text);

// True when the text can name a package to dpkg: a letter or digit first, then letters, digits and
// "+-.:_" only. Anything else (a leading "-" above all) would reach a program as an option.
bool ValidPackageName(std::string_view name);

// The one UTF-8 decoder of the tool: the length of the well-formed sequence at the front of s (no
// overlong forms, surrogates or values past U+10FFFF) and its code point in cp; 0 when s is empty
// or its first byte starts no well-formed sequence.
size_t DecodeRune(std::string_view s, char32_t* cp);

// Characters as the tables count them: a well-formed sequence is one, so is every byte that starts
// none.
size_t RuneCount(std::string_view s);

// The letter that follows the backslash where quoted text and JSON both write c as a two-character
// escape (", \\, \n, \r, \t, \b, \f); 0 for every other byte.
char ShortEscape(unsigned char c);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUtf8(std::string_view text);

}  // namespace qor::util
