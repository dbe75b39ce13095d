// Decoding whole JSON texts into records (the rules themselves are in rules.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/pkg/file/file.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/model/rules.h"
#include "internal/pkg/util/eintr.h"

namespace qor::model {

namespace {

namespace dom = simdjson::dom;
using Kind = Type::Kind;

// One parser per thread, kept: its buffers grow once to the size of the catalogue and are reused.
dom::parser& Parser() {
    thread_local dom::parser parser;
    return parser;
}

[[nodiscard]] Status DecodeRoot(dom::element root, const Type& type, void* out) {
    if (root.is_null()) {
        if (type.kind == Kind::kRaw)
            *static_cast<std::string*>(out) = "null";
        return {};  // null decodes to nothing: the value stays as it was
    }
    Failure f;
    ReadValue(root, type, out, f);
    if (f.Set())
        return std::unexpected(f.ToError(TypeName(type)));
    return {};
}

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Index after the closing quote of the string that opens at i; npos when it never closes.
size_t SkipString(std::string_view s, size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// End of the first JSON value in s, found by structure alone (the parser checks the rest); npos
// when s holds no complete value.
size_t FirstValueEnd(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsJsonSpace(s[i]))
        ++i;
    if (i == s.size())
        return std::string_view::npos;
    char c = s[i];
    if (c == '"')
        return SkipString(s, i);
    if (c == '{' || c == '[') {
        size_t depth = 0;
        while (i < s.size()) {
            c = s[i];
            if (c == '"') {
                i = SkipString(s, i);
                if (i == std::string_view::npos)
                    return i;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
            ++i;
        }
        return std::string_view::npos;
    }
    // A number or a literal runs to the next space or structural character.
    while (i < s.size() && !IsJsonSpace(s[i]) &&
           std::string_view("{}[],:\"").find(s[i]) == std::string_view::npos)
        ++i;
    return i;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether a token is a JSON number that no 64-bit integer or double can hold.
bool Oversize(std::string_view t) {
    size_t i = 0;
    const bool negative = !t.empty() && t[0] == '-';
    if (negative)
        ++i;
    const size_t intStart = i;
    while (i < t.size() && IsDigit(t[i]))
        ++i;
    if (i == intStart || (i - intStart > 1 && t[intStart] == '0'))
        return false;
    bool integer = true;
    if (i < t.size() && t[i] == '.') {
        const size_t fraction = ++i;
        while (i < t.size() && IsDigit(t[i]))
            ++i;
        if (i == fraction)
            return false;
        integer = false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        const size_t exponent = i;
        while (i < t.size() && IsDigit(t[i]))
            ++i;
        if (i == exponent)
            return false;
        integer = false;
    }
    if (i != t.size())
        return false;
    const char* end = t.data() + t.size();
    if (integer && negative) {
        int64_t v = 0;
        return std::from_chars(t.data(), end, v).ec == std::errc::result_out_of_range;
    }
    if (integer) {
        uint64_t v = 0;
        return std::from_chars(t.data(), end, v).ec == std::errc::result_out_of_range;
    }
    const std::string text(t);
    return std::isinf(std::strtod(text.c_str(), nullptr));
}

// The parser refuses a whole document for one number it cannot hold. In a copy each such number
// becomes null, so that the rest is still read; `first` receives the first of them. Nothing when
// the text holds none.
std::optional<std::string> WithoutOversizeNumbers(std::string_view s, std::string* first) {
    std::string out;
    size_t done = 0;
    bool changed = false;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '"') {
            i = SkipString(s, i);
            if (i == std::string_view::npos)
                break;
            continue;
        }
        if (s[i] != '-' && !IsDigit(s[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < s.size() && std::string_view("+-.eE0123456789").find(s[end]) != std::string_view::npos)
            ++end;
        const std::string_view token = s.substr(i, end - i);
        if (Oversize(token)) {
            if (!changed)
                *first = std::string(token);
            changed = true;
            out.append(s.substr(done, i - done));
            out += "null";
            done = end;
        }
        i = end;
    }
    if (!changed)
        return std::nullopt;
    out.append(s.substr(done));
    return out;
}

// Parses and decodes, reading past numbers too large for any field: each leaves its field as it
// was and the decoding fails for it, as for a value of the wrong type, while the other fields are
// still filled.
[[nodiscard]] Status DecodeParsed(simdjson::error_code err, dom::element root, std::string_view text,
                                  const Type& type, void* out) {
    if (!err)
        return DecodeRoot(root, type, out);
    std::string first;
    auto copy = err == simdjson::NUMBER_ERROR ? WithoutOversizeNumbers(text, &first) : std::nullopt;
    if (!copy || Parser().parse(copy->data(), copy->size(), true).get(root))
        return std::unexpected(SyntaxError(err));
    QOR_TRY(DecodeRoot(root, type, out));
    return Fail("json: " + first + " is out of range for a 64-bit number");
}

}  // namespace

namespace detail {

Status DecodeText(std::string_view json, const Type& type, void* out) {
    dom::element root;
    auto err = Parser().parse(json.data(), json.size(), true).get(root);
    return DecodeParsed(err, root, json, type, out);
}

Status DecodeBuffer(std::string& json, const Type& type, void* out, bool firstValueOnly) {
    size_t size = json.size();
    size_t len = size;
    if (firstValueOnly) {
        size_t end = FirstValueEnd(json);
        if (end != std::string_view::npos)
            len = end;  // else the parser reports what is wrong
    }
    json.resize(size + kJsonPadding, '\0');
    dom::element root;
    auto err = Parser().parse(json.data(), len, false).get(root);
    json.resize(size);
    return DecodeParsed(err, root, std::string_view(json).substr(0, len), type, out);
}

Status DecodeFile(const std::string& path, const Type& type, void* out) {
    if (!file::Exists(path))
        return Fail(path + " is not existed");
    QOR_TRY_ASSIGN(auto text, ReadJsonFile(path));
    return DecodeBuffer(text, type, out, true);
}

}  // namespace detail

Result<std::string> ReadJsonFile(const std::string& path) {
    QOR_TRY_ASSIGN(auto fd, file::Open(path, O_RDONLY));
    struct stat st {};
    size_t expected = 0;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
        expected = static_cast<size_t>(st.st_size);
    std::string buf;
    buf.reserve(expected + 1 + kJsonPadding);
    size_t used = 0;
    for (;;) {
        if (used == buf.size())
            buf.resize(std::max(buf.size() * 2, expected + 1));
        ssize_t n =
            util::RetryOnEintr([&] { return ::read(fd.get(), buf.data() + used, buf.size() - used); });
        if (n < 0)
            return SysFail("read", path);
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    buf.resize(used);
    buf.reserve(used + kJsonPadding);
    return buf;
}

}  // namespace qor::model
