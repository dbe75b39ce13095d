#include "internal/pkg/pb/runecount.h"

#include <utf8proc.h>

#include <cstddef>

namespace qor::pb {
namespace {

// Columns of one code point; invalid UTF-8 has already been turned into -1.
int RuneWidth(utf8proc_int32_t cp) {
    if (cp < 0)
        return 1;  // shown as a replacement character
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_CC)
        return 0;
    return utf8proc_charwidth(cp);
}

int Columns(std::string_view s) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    int cols = 0;
    while (left > 0) {
        utf8proc_int32_t cp = -1;
        utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
        if (used <= 0) {
            cp = -1;
            used = 1;
        }
        cols += RuneWidth(cp);
        p += used;
        left -= used;
    }
    return cols;
}

// Length of a colour code starting at s[i], or 0 when none starts there.
std::size_t ColourCodeAt(std::string_view s, std::size_t i) {
    if (s[i] != '\033')
        return 0;
    std::size_t j = i + 1;
    while (j < s.size() && (s[j] == '[' || (s[j] >= '0' && s[j] <= '9')))
        ++j;
    if (j == i + 1 || j >= s.size() || s[j] != 'm')
        return 0;
    return j + 1 - i;
}

}  // namespace

int escapeAwareRuneCountInString(std::string_view s) {
    int cols = Columns(s);
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t len = ColourCodeAt(s, i); len > 0) {
            cols -= Columns(s.substr(i, len));
            i += len;
        } else {
            ++i;
        }
    }
    return cols;
}

}  // namespace qor::pb
