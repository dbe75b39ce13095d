// Decoding whole JSON texts into records (the rules themselves are in rules.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
    thread_local dom::parser parser = [] {
        dom::parser made;
        SizeParser(made, dom::MINIMAL_DOCUMENT_CAPACITY);
        return made;
    }();
    return parser;
}

// Parses text by the reading rules and decodes it.
[[nodiscard]] Status DecodeParsed(std::string_view text, bool padded, const Type& type, void* out) {
    Outsized numbers;
    dom::element root;
    if (auto err = Parse(Parser(), text, padded, numbers, &root))
        return std::unexpected(SyntaxError(err));
    if (root.is_null()) {
        if (type.kind == Kind::kRaw)
            *static_cast<std::string*>(out) = "null";
        return {};  // null decodes to nothing: the value stays as it was
    }
    Failure f(&numbers);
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

}  // namespace

namespace detail {

Status DecodeText(std::string_view json, const Type& type, void* out) {
    return DecodeParsed(json, false, type, out);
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
    Status decoded = DecodeParsed(std::string_view(json).substr(0, len), true, type, out);
    json.resize(size);
    return decoded;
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
