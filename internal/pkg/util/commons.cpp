/*
 * Text helpers that share one UTF-8 decoder: DecodeRune wraps utf8proc_iterate, and TrimSpace,
 * RuneCount and ValidUtf8 walk text only through it, so they agree on what is well-formed.
 * ValidPackageName and ShortEscape judge single bytes and need no decoding.
 */
#include "internal/pkg/util/commons.h"

#include <utf8proc.h>

#include <cstdint>

namespace qor::util {
namespace {

bool IsSpace(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+2000 through U+200A are taken by this range rather than listed one by one.
            return r >= 0x2000 && r <= 0x200A;
    }
}

}  // namespace

std::string TrimSpace(std::string_view text) {
    // Leading side: walk runes forward.
    while (!text.empty()) {
        char32_t r = 0;
        size_t n = DecodeRune(text, &r);
        // A byte that starts no well-formed sequence ends the trimming, so ill-formed text is
        // never cut into.
        if (n == 0 || !IsSpace(r))
            break;
        text.remove_prefix(n);
    }
    // Trailing side: find the start of the last rune (at most 4 bytes back).
    while (!text.empty()) {
        size_t start = text.size() - 1;
        // Steps back over continuation bytes (10xxxxxx), at most three, to reach a lead byte: for
        // a text ending in U+3000 (E3 80 80), start moves back two bytes to E3.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t r = 0;
        size_t n = DecodeRune(text.substr(start), &r);
        // The decoded sequence must reach exactly to the end; otherwise the tail is ill-formed and
        // is kept.
        if (n != text.size() - start || !IsSpace(r))
            break;
        text.remove_suffix(n);
    }
    return std::string(text);
}

bool ValidPackageName(std::string_view name) {
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (name.empty() || !alnum(name.front()))
        return false;
    for (char c : name) {
        if (!alnum(c) && std::string_view("+-.:_").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

size_t DecodeRune(std::string_view s, char32_t* cp) {
    if (s.empty())
        return 0;
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                                static_cast<utf8proc_ssize_t>(s.size()), &c);
    // utf8proc_iterate gives a negative result for ill-formed input; that becomes 0 and cp is left
    // as it was.
    if (n <= 0)
        return 0;
    *cp = static_cast<char32_t>(c);
    return static_cast<size_t>(n);
}

size_t RuneCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        char32_t cp = 0;
        const size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i), &cp);
        // An undecodable byte counts as one character and the walk moves on by one byte.
        i += len == 0 ? 1 : len;
    }
    return n;
}

bool ValidUtf8(std::string_view text) {
    while (!text.empty()) {
        char32_t r = 0;
        size_t n = DecodeRune(text, &r);
        if (n == 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}

char ShortEscape(unsigned char c) {
    switch (c) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        case '\b':
            return 'b';
        case '\f':
            return 'f';
        default:
            return 0;
    }
}

}  // namespace qor::util
