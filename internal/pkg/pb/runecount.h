// Display width of a text on a terminal.
#pragma once

#include <string_view>

namespace qor::pb {

// The number of terminal columns the text takes: wide East Asian characters count two, combining
// marks and control characters none, a byte that is not valid UTF-8 one. Colour codes (the escape
// character, one or more characters each "[" or a digit, then "m") take no columns.
int escapeAwareRuneCountInString(std::string_view s);

}  // namespace qor::pb
