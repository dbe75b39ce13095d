// Turning values into the text that messages show, the way every message of the tool does.
#pragma once

#include <fmt/printf.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/pkg/error/error.h"

namespace qor::logs {

inline std::string ToText(std::string_view s) {
    return std::string(s);
}
inline std::string ToText(const char* s) {
    return s ? std::string(s) : std::string();
}
inline std::string ToText(const std::string& s) {
    return s;
}
inline std::string ToText(const Error& e) {
    return e.text;
}
inline std::string ToText(bool b) {
    return b ? "true" : "false";
}
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) std::string ToText(T v) {
    return std::to_string(v);
}
template <class T>
requires std::floating_point<T> std::string ToText(T v) {
    return fmt::format("{}", v);
}

// A text in double quotes with special characters escaped, as %q shows it.
std::string Quote(std::string_view s);

// Text from outside (catalogue, records, logs others' programs wrote) as a terminal may be shown it:
// each control character (below U+0020 but the tab, U+007F, and U+0080 to U+009F) becomes one "?",
// so a field can neither move the cursor, retitle the window nor wipe the screen, and tables keep
// their widths. Line ends stay when keepLineEnds is set. Anything else, Chinese included, stays
// byte for byte.
void AppendPrintable(std::string& out, std::string_view text, bool keepLineEnds = false);
std::string Printable(std::string_view text, bool keepLineEnds = false);
// The same into out, which has room for text.size() bytes; gives the end of what it wrote. It
// allocates nothing, so a process forked from the tool's may use it.
char* CopyPrintable(std::string_view text, bool keepLineEnds, char* out);

// A chunk of a program's output as the logger's plain way writes it: as Printable shows it, line
// ends kept, with a line end added when it has none. out has room for chunk.size() + 1 bytes; gives
// the length written. Allocates nothing, as CopyPrintable.
size_t ComposeChunk(std::string_view chunk, char* out);

// printf-style formatting; %v takes the natural text of a value (true/false, an error's text).
namespace detail {
std::string TranslateVerbs(std::string_view format);
template <class T>
decltype(auto) PrintfArg(const T& v) {
    if constexpr (std::is_same_v<T, Error>) {
        return std::string_view(v.text);
    } else if constexpr (std::is_same_v<T, bool>) {
        return std::string_view(v ? "true" : "false");
    } else {
        return (v);
    }
}
}  // namespace detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
    return fmt::sprintf(detail::TranslateVerbs(format), detail::PrintfArg(args)...);
}

}  // namespace qor::logs
