#include "internal/pkg/util/commons.h"

#include <cstdint>

namespace qor::util {
namespace {

// Decodes one well-formed UTF-8 sequence at the front of s; its length, or 0 when ill-formed.
size_t DecodeRune(std::string_view s, char32_t* out) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty())
        return 0;
    unsigned char c0 = b(0);
    if (c0 < 0x80) {
        *out = c0;
        return 1;
    }
    size_t len;
    char32_t cp;
    char32_t min;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2, cp = c0 & 0x1F, min = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3, cp = c0 & 0x0F, min = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4, cp = c0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *out = cp;
    return len;
}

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
            return r >= 0x2000 && r <= 0x200A;
    }
}

}  // namespace

std::string TrimSpace(std::string_view text) {
    // Leading side: walk runes forward.
    while (!text.empty()) {
        char32_t r;
        size_t n = DecodeRune(text, &r);
        if (n == 0 || !IsSpace(r))
            break;
        text.remove_prefix(n);
    }
    // Trailing side: find the start of the last rune (at most 4 bytes back).
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t r;
        size_t n = DecodeRune(text.substr(start), &r);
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

bool ValidUtf8(std::string_view text) {
    while (!text.empty()) {
        char32_t r;
        size_t n = DecodeRune(text, &r);
        if (n == 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}

}  // namespace qor::util
