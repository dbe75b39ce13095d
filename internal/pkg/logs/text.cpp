/*
 * Turns text into the forms the logger shows. CopyPrintable writes text into a caller's buffer
 * with each control character replaced by one '?', and AppendPrintable, Printable and ComposeChunk
 * wrap it for strings and output chunks. Quote escapes text for a double-quoted form, and
 * TranslateVerbs rewrites a format so that fmt's sprintf accepts it.
 */
#include "internal/pkg/logs/text.h"

#include <algorithm>

#include "internal/pkg/util/commons.h"

namespace qor::logs {

std::string Quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        // Characters for which util::ShortEscape gives a letter become a backslash and that
        // letter. The \a and \v branches are only reached when ShortEscape gives zero for them.
        if (char e = util::ShortEscape(c)) {
            out += '\\';
            out += e;
        } else if (c == '\a') {
            out += "\\a";
        } else if (c == '\v') {
            out += "\\v";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

char* CopyPrintable(std::string_view text, bool keepLineEnds, char* out) {
    auto control = [&](size_t i) -> size_t {  // the length of the control character at i, or 0
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || (c == '\n' && keepLineEnds))
            return 0;
        if (c < 0x20 || c == 0x7f)
            return 1;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8; C2 never continues another character.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            return 2;
        return 0;
    };
    // start is the first byte not yet copied. A run of ordinary bytes is copied in one std::copy
    // when a control is met or at the end. Each control of one or two bytes becomes a single '?',
    // so out never receives more than text.size() bytes.
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        size_t n = control(i);
        if (n == 0) {
            ++i;
            continue;
        }
        out = std::copy(text.data() + start, text.data() + i, out);
        *out++ = '?';
        i += n;
        start = i;
    }
    return std::copy(text.data() + start, text.data() + text.size(), out);
}

void AppendPrintable(std::string& out, std::string_view text, bool keepLineEnds) {
    const size_t at = out.size();
    // Grows out by text.size() first, which is the most CopyPrintable can write, then trims it to
    // the end that CopyPrintable returns.
    out.resize(at + text.size());
    out.resize(static_cast<size_t>(CopyPrintable(text, keepLineEnds, out.data() + at) - out.data()));
}

std::string Printable(std::string_view text, bool keepLineEnds) {
    std::string out;
    AppendPrintable(out, text, keepLineEnds);
    return out;
}

size_t ComposeChunk(std::string_view chunk, char* out) {
    char* end = CopyPrintable(chunk, true, out);
    // This added line end is why out needs chunk.size() + 1 bytes; an empty chunk yields just
    // "\n".
    if (chunk.empty() || chunk.back() != '\n')
        *end++ = '\n';
    return static_cast<size_t>(end - out);
}

namespace detail {
std::string TranslateVerbs(std::string_view format) {
    std::string out;
    out.reserve(format.size());
    for (size_t i = 0; i < format.size(); ++i) {
        out += format[i];
        // Each % takes the character after it along, so %% stays %% and is never read as a verb.
        // %v becomes %s, and a lone % at the end is copied as it is.
        if (format[i] == '%' && i + 1 < format.size()) {
            char next = format[i + 1];
            out += next == 'v' ? 's' : next;
            ++i;
        }
    }
    return out;
}
}  // namespace detail

}  // namespace qor::logs
