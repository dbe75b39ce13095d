/*
 * Converts between JSON text and in-memory values described by Type and Schema tables, each value
 * reached through a void pointer and the tables' accessors. Decoding parses with a per-thread
 * simdjson parser, then Reader walks the result against the Type: it matches keys to fields
 * exactly or without regard to case, skips unknown keys and nulls, and keeps only the first error
 * together with its path. A document refused for a number too large to hold is parsed again from a
 * copy in which such numbers are null. Encoding walks the same tables and writes compact JSON.
 */
#include "internal/pkg/model/json.h"
#include "internal/pkg/model/json_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/pkg/file/file.h"
#include "internal/pkg/util/eintr.h"

namespace qor::model {

// DecodeBuffer parses the caller's string in place with kJsonPadding zero bytes after it, so that
// padding must be at least what simdjson reads past the end.
static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

namespace {

namespace dom = simdjson::dom;
using Kind = Type::Kind;

// One parser per thread, kept: its buffers grow once to the size of the catalogue and are reused.
dom::parser& Parser() {
    // A dom::parser's document belongs to that parser, so an element from one parse is not used
    // after the next parse on the same thread.
    thread_local dom::parser parser;
    return parser;
}

// ---------------------------------------------------------------- writing

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no surrogates, nothing past
// U+10FFFF), 0 when the byte there starts none; cp receives the code point.
size_t Utf8Sequence(std::string_view s, size_t i, char32_t* cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto in = [&](size_t k, unsigned lo, unsigned hi) {
        return i + k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    // Each lead-byte range fixes the sequence length. C0 and C1 are excluded because they could
    // only start overlong two-byte forms.
    unsigned c = b(0);
    if (c >= 0xC2 && c <= 0xDF) {
        if (!in(1, 0x80, 0xBF))
            return 0;
        *cp = ((c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        // After E0 the second byte must be at least A0, which excludes overlong three-byte forms.
        // After ED it must be at most 9F, which excludes the surrogates D800..DFFF.
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (!in(1, lo, hi) || !in(2, 0x80, 0xBF))
            return 0;
        *cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // After F0 the second byte starts at 90, which excludes overlong forms. After F4 it ends
        // at 8F, which caps the code point at U+10FFFF.
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (!in(1, lo, hi) || !in(2, 0x80, 0xBF) || !in(3, 0x80, 0xBF))
            return 0;
        *cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        return 4;
    }
    return 0;
}

// ASCII bytes that go out unchanged: printable, and not one of " \ < > & (the last three are
// escaped so the text is safe to embed in HTML, as the platform's own encoder does).
constexpr bool PlainAscii(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendInt(std::string& out, auto v) {
    // 24 bytes hold the longest 64-bit value: 20 digits, with a sign for negatives.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The number form of the platform's encoder: the shortest digits that read back to the same value,
// plain decimal for 1e-6 <= |v| < 1e21, exponent form (1e+21, 1e-7) outside.
template <class F>
void AppendFloat(std::string& out, F v) {
    if (!std::isfinite(v)) {
        out += "null";  // JSON has no form for these
        return;
    }
    // Zero is written directly, keeping the sign of negative zero as "-0".
    if (v == 0) {
        out += std::signbit(v) ? "-0" : "0";
        return;
    }
    char buf[64];
    // to_chars in scientific form without a precision gives the shortest digits that read back to
    // v, with a signed exponent of at least two digits. For example, 123.45 gives "1.2345e+02".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    F a = std::fabs(v);
    if (a < F(1e-6) || a >= F(1e21)) {
        size_t n = s.size();
        // Only a two-digit exponent with a leading zero is shortened: 1.5e-7 gives "1.5e-07",
        // which is written as "1.5e-7". A "+" exponent such as "1e+21" is kept as it is.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {  // e-07 -> e-7
            out.append(s.substr(0, n - 2));
            out.push_back(s[n - 1]);
        } else {
            out.append(s);
        }
        return;
    }
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    // The mantissa's digits are gathered without the point. The exponent is parsed after its sign
    // character, then negated when that sign was '-'.
    size_t e = s.find('e');
    char digits[32];
    size_t nd = 0;
    for (char c : s.substr(0, e)) {
        if (c != '.')
            digits[nd++] = c;
    }
    std::string_view expText = s.substr(e + 1);
    bool negative = expText.front() == '-';
    int exp = 0;
    std::from_chars(expText.data() + 1, expText.data() + expText.size(), exp);
    if (negative)
        exp = -exp;
    // Traces: 123.45 gives digits 12345 and exponent 2, so point is 3 and the output is "123.45".
    // 0.00012 gives digits 12 and exponent -4, so point is -3 and the output is "0.00012". 1e20
    // gives point 21, so "1" is followed by twenty zeros.
    long point = exp + 1;  // digits before the decimal point
    std::string_view d(digits, nd);
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out.append(d);
    } else if (static_cast<size_t>(point) >= nd) {
        out.append(d);
        out.append(static_cast<size_t>(point) - nd, '0');
    } else {
        out.append(d.substr(0, static_cast<size_t>(point)));
        out.push_back('.');
        out.append(d.substr(static_cast<size_t>(point)));
    }
}

// Writes a parsed value back out compactly (raw payloads).
void AppendElement(std::string& out, dom::element e) {
    // The switch has already matched the element's type, so each case reads the value with
    // value_unsafe. Object members are written in the order the parsed document holds them.
    switch (e.type()) {
        case dom::element_type::ARRAY: {
            dom::array arr = e.get_array().value_unsafe();
            out.push_back('[');
            bool first = true;
            for (dom::element x : arr) {
                if (!first)
                    out.push_back(',');
                first = false;
                AppendElement(out, x);
            }
            out.push_back(']');
            break;
        }
        case dom::element_type::OBJECT: {
            dom::object obj = e.get_object().value_unsafe();
            out.push_back('{');
            bool first = true;
            for (auto [key, value] : obj) {
                if (!first)
                    out.push_back(',');
                first = false;
                AppendJsonString(out, key);
                out.push_back(':');
                AppendElement(out, value);
            }
            out.push_back('}');
            break;
        }
        case dom::element_type::INT64:
            AppendInt(out, e.get_int64().value_unsafe());
            break;
        case dom::element_type::UINT64:
            AppendInt(out, e.get_uint64().value_unsafe());
            break;
        case dom::element_type::DOUBLE:
            AppendFloat(out, e.get_double().value_unsafe());
            break;
        case dom::element_type::STRING:
            AppendJsonString(out, e.get_string().value_unsafe());
            break;
        case dom::element_type::BOOL:
            out += e.get_bool().value_unsafe() ? "true" : "false";
            break;
        case dom::element_type::NULL_VALUE:
            out += "null";
            break;
    }
}

// v points to a value of the layout that t describes. Records and lists recurse through their
// field and element Types.
void Encode(const Type& t, const void* v, std::string& out) {
    switch (t.kind) {
        case Kind::kString:
            AppendJsonString(out, *static_cast<const std::string*>(v));
            break;
        case Kind::kInt:
            AppendInt(out, *static_cast<const int64_t*>(v));
            break;
        case Kind::kFloat32:
            AppendFloat(out, *static_cast<const float*>(v));
            break;
        case Kind::kBool:
            out += *static_cast<const bool*>(v) ? "true" : "false";
            break;
        case Kind::kRaw: {
            const auto& raw = *static_cast<const std::string*>(v);
            // An empty raw payload, one that was never filled, is written as null.
            out += raw.empty() ? std::string_view("null") : std::string_view(raw);
            break;
        }
        case Kind::kList: {
            const void* first = nullptr;
            size_t n = 0;
            // When t.items reports false, the list is written as null rather than as an empty
            // array.
            if (!t.items(v, &first, &n)) {
                out += "null";
                break;
            }
            out.push_back('[');
            for (size_t i = 0; i < n; ++i) {
                if (i)
                    out.push_back(',');
                // Elements lie contiguously from first, each t.elemSize bytes apart.
                Encode(*t.elem, static_cast<const char*>(first) + i * t.elemSize, out);
            }
            out.push_back(']');
            break;
        }
        case Kind::kRecord: {
            // The accessors are shared with reading; nothing is written through them here.
            void* rec = const_cast<void*>(v);
            out.push_back('{');
            bool first = true;
            for (const FieldDesc& f : t.schema().fields) {
                const void* field = f.at(rec);
                // omitEmpty only skips empty strings; a field of any other kind is always written.
                if (f.omitEmpty && f.type->kind == Kind::kString &&
                    static_cast<const std::string*>(field)->empty())
                    continue;
                if (!first)
                    out.push_back(',');
                first = false;
                AppendJsonString(out, f.key);
                out.push_back(':');
                Encode(*f.type, field, out);
            }
            out.push_back('}');
            break;
        }
    }
}

// ---------------------------------------------------------------- reading

constexpr unsigned char Upper(unsigned char c) {
    // Folds ASCII letters only; every other byte is returned unchanged.
    return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

// Key equality without regard to case. Besides ASCII, the KELVIN SIGN folds onto k and the LONG S
// onto s, the only non-ASCII letters that fold onto ASCII ones.
bool FoldEqual(std::string_view key, std::string_view name) {
    size_t i = 0, j = 0;
    while (i < key.size() && j < name.size()) {
        // Only the field name is run through Upper here; an ASCII key byte is folded on its own
        // line below. A multi-byte key character can match just the two sequences tested below,
        // each standing for one name character.
        unsigned char a = key[i], b = Upper(name[j]);
        if (a < 0x80) {
            if (Upper(a) != b)
                return false;
            ++i;
        } else if (b == 'K' && key.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
        } else if (b == 'S' && key.substr(i, 2) == "\xC5\xBF") {
            i += 2;
        } else {
            return false;
        }
        ++j;
    }
    // Both must end together, so a key that is only a prefix of the name, or the name of the key,
    // does not match.
    return i == key.size() && j == name.size();
}

// The field a key fills: exact match first, else the first match without regard to case. Keys
// mostly come in table order, so the field after the previous one is tried first.
const FieldDesc* FindFieldIn(std::span<const FieldDesc> fields, std::string_view key, size_t hint) {
    // hint is the index after the previously matched field. A hit there saves the scan when keys
    // arrive in table order.
    if (hint < fields.size() && fields[hint].key == key)
        return &fields[hint];
    for (const FieldDesc& f : fields) {
        if (f.key == key)
            return &f;
    }
    // The case-free pass runs only after no field matched exactly, so an exact match wins even
    // when a case-free match stands earlier in the table.
    for (const FieldDesc& f : fields) {
        if (FoldEqual(key, f.key))
            return &f;
    }
    return nullptr;
}

// Gives the expected kind of value for error messages; the final return covers a kind value
// outside the cases.
const char* Want(Kind k) {
    switch (k) {
        case Kind::kString:
            return "a string";
        case Kind::kInt:
            return "an integer";
        case Kind::kFloat32:
            return "a number";
        case Kind::kBool:
            return "true or false";
        case Kind::kRaw:
            return "a value";
        case Kind::kList:
            return "an array";
        case Kind::kRecord:
            return "an object";
    }
    return "a value";
}

// Numbers are shown as their own JSON text, so an integer field given 1.5 reads "expected an
// integer, got 1.5".
std::string Got(dom::element e) {
    switch (e.type()) {
        case dom::element_type::ARRAY:
            return "an array";
        case dom::element_type::OBJECT:
            return "an object";
        case dom::element_type::STRING:
            return "a string";
        case dom::element_type::BOOL:
            return e.get_bool().value_unsafe() ? "true" : "false";
        case dom::element_type::NULL_VALUE:
            return "null";
        default: {
            std::string n;
            AppendElement(n, e);
            return n;
        }
    }
}

// Only records and lists have a name; a scalar gives "", which Where then leaves out.
std::string TypeName(const Type& t) {
    switch (t.kind) {
        case Kind::kRecord:
            return std::string(t.schema().name);
        case Kind::kList:
            return TypeName(*t.elem) + " list";
        default:
            return "";
    }
}

// Fills a value from a parsed document; keeps going after a bad value so the rest is still read.
class Reader {
  public:
    // root_ is only named in messages. path_ records the keys and indexes that lead to the value
    // being read.
    explicit Reader(const Type& root) : root_(root) { path_.reserve(8); }

    // On a value of the wrong kind it records the error and returns, leaving *out as it was, so
    // the caller's other fields still get filled.
    void Read(dom::element e, const Type& t, void* out) {
        switch (t.kind) {
            case Kind::kString: {
                std::string_view s;
                if (e.get(s) != simdjson::SUCCESS)
                    return Mismatch(t, e);
                static_cast<std::string*>(out)->assign(s);
                return;
            }
            case Kind::kInt:
                switch (e.type()) {
                    case dom::element_type::INT64:
                        *static_cast<int64_t*>(out) = e.get_int64().value_unsafe();
                        return;
                    // simdjson uses UINT64 only for integers above the int64 range, so such a
                    // value cannot fit the field.
                    case dom::element_type::UINT64:
                        return OutOfRange(e, "a 64-bit integer");
                    default:
                        return Mismatch(t, e);  // a fraction or an exponent makes no integer
                }
            case Kind::kFloat32: {
                float f = 0;
                switch (e.type()) {
                    case dom::element_type::INT64:
                        f = static_cast<float>(e.get_int64().value_unsafe());
                        break;
                    case dom::element_type::UINT64:
                        f = static_cast<float>(e.get_uint64().value_unsafe());
                        break;
                    case dom::element_type::DOUBLE:
                        f = static_cast<float>(e.get_double().value_unsafe());
                        break;
                    default:
                        return Mismatch(t, e);
                }
                // A value that does not convert to a finite float, 1e39 for example, is reported
                // instead of stored.
                if (!std::isfinite(f))
                    return OutOfRange(e, "a 32-bit float");
                *static_cast<float*>(out) = f;
                return;
            }
            case Kind::kBool: {
                bool b = false;
                if (e.get(b) != simdjson::SUCCESS)
                    return Mismatch(t, e);
                *static_cast<bool*>(out) = b;
                return;
            }
            case Kind::kRaw: {
                auto& raw = *static_cast<std::string*>(out);
                // The raw text is rebuilt compactly from the parsed value, so its spacing never
                // matches the input.
                raw.clear();
                AppendElement(raw, e);
                return;
            }
            case Kind::kList: {
                dom::array arr;
                if (e.get(arr) != simdjson::SUCCESS)
                    return Mismatch(t, e);
                // t.fill receives the array length and gives the storage for the elements, laid
                // out elemSize bytes apart.
                char* first = static_cast<char*>(t.fill(out, arr.size()));
                size_t i = 0;
                for (dom::element x : arr) {
                    // A null element is not read, leaving that slot as fill left it. i still
                    // advances, so later elements keep their positions.
                    if (!x.is_null()) {
                        path_.push_back({{}, i, true});
                        Read(x, *t.elem, first + i * t.elemSize);
                        path_.pop_back();
                    }
                    ++i;
                }
                return;
            }
            case Kind::kRecord: {
                dom::object obj;
                if (e.get(obj) != simdjson::SUCCESS)
                    return Mismatch(t, e);
                const Schema& schema = t.schema();
                size_t hint = 0;
                for (auto [key, value] : obj) {
                    const FieldDesc* f = FindFieldIn(schema.fields, key, hint);
                    // A key that matches no field is ignored.
                    if (!f)
                        continue;
                    // The next key is tried first against the field after this one.
                    hint = static_cast<size_t>(f - schema.fields.data()) + 1;
                    // A null leaves the field unchanged, except a raw field, which holds the text
                    // "null".
                    if (value.is_null()) {
                        if (f->type->kind == Kind::kRaw)
                            *static_cast<std::string*>(f->at(out)) = "null";
                        continue;
                    }
                    path_.push_back({key, 0, false});
                    Read(value, *f->type, f->at(out));
                    path_.pop_back();
                }
                return;
            }
        }
    }

    // Reports the first recorded failure, if any. The value has been filled as far as it could be
    // either way.
    Status Take() {
        if (err_)
            return std::unexpected(std::move(*err_));
        return {};
    }

  private:
    // One step of the path: an object key, or an array index when isIndex is set.
    struct Step {
        std::string_view key;
        size_t index;
        bool isIndex;
    };

    // `"apps[2].id" of CacheFileStruct: ` or `AppInfoStruct: ` or nothing.
    std::string Where() const {
        std::string root = TypeName(root_);
        if (path_.empty())
            return root.empty() ? "" : root + ": ";
        std::string p;
        for (const Step& s : path_) {
            // Index steps attach without a dot, so the keys apps and id with index 2 between them
            // give apps[2].id.
            if (s.isIndex) {
                p += '[' + std::to_string(s.index) + ']';
            } else {
                if (!p.empty())
                    p += '.';
                p += s.key;
            }
        }
        std::string out = "\"" + p + "\"";
        if (!root.empty())
            out += " of " + root;
        return out + ": ";
    }

    // Only the first failure is kept; later ones are dropped, so the message names the earliest
    // bad value in reading order.
    void Fail(std::string text) {
        if (!err_)
            err_ = Error{"json: " + Where() + text, 0};
    }
    void Mismatch(const Type& t, dom::element e) {
        Fail(std::string("expected ") + Want(t.kind) + ", got " + Got(e));
    }
    void OutOfRange(dom::element e, const char* what) { Fail(Got(e) + " is out of range for " + what); }

    const Type& root_;
    std::vector<Step> path_;
    std::optional<Error> err_;
};

Status ParseFailure(simdjson::error_code err) {
    // An empty input gets its own wording; every other parser error is given with simdjson's own
    // message.
    if (err == simdjson::EMPTY)
        return Fail("json: unexpected end of JSON input");
    return Fail(std::string("json: ") + simdjson::error_message(err));
}

Status DecodeRoot(dom::element root, const Type& type, void* out) {
    // A top-level null is handled here because Reader only sees null values inside records and
    // lists.
    if (root.is_null()) {
        if (type.kind == Kind::kRaw)
            *static_cast<std::string*>(out) = "null";
        return {};  // null decodes to nothing: the value stays as it was
    }
    Reader reader(type);
    reader.Read(root, type, out);
    return reader.Take();
}

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Index after the closing quote of the string that opens at i; npos when it never closes.
size_t SkipString(std::string_view s, size_t i) {
    for (++i; i < s.size(); ++i) {
        // A backslash skips the byte after it, so an escaped quote does not close the string.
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
        // depth counts braces and brackets together without pairing kinds; the parser checks
        // nesting later. For {"a":[1]} x the end is 9, just past the closing brace.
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
        // A negative integer is out of range below INT64_MIN, so -9223372036854775809 counts as
        // oversize.
        return std::from_chars(t.data(), end, v).ec == std::errc::result_out_of_range;
    }
    if (integer) {
        uint64_t v = 0;
        // A non-negative integer is out of range above UINT64_MAX, so 18446744073709551616 counts
        // as oversize.
        return std::from_chars(t.data(), end, v).ec == std::errc::result_out_of_range;
    }
    // strtod needs a terminated string, hence the copy. A fraction or exponent counts as oversize
    // only when it overflows a double, as 1e400 does.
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
        // Strings are skipped whole, so digits inside keys or values are never touched. An
        // unclosed string ends the scan.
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
        // The token is every following number character, even a malformed run, which Oversize then
        // rejects.
        while (end < s.size() && std::string_view("+-.eE0123456789").find(s[end]) != std::string_view::npos)
            ++end;
        const std::string_view token = s.substr(i, end - i);
        // For example, {"n":1e400,"m":2} becomes {"n":null,"m":2}, with first set to 1e400.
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
    // No oversize number means the copy would change nothing, so DecodeParsed reports the parser's
    // own error.
    if (!changed)
        return std::nullopt;
    out.append(s.substr(done));
    return out;
}

// Parses and decodes, reading past numbers too large for any field: each leaves its field as it
// was and the decoding fails for it, as for a value of the wrong type, while the other fields are
// still filled.
Status DecodeParsed(simdjson::error_code err, dom::element root, std::string_view text, const Type& type,
                    void* out) {
    if (!err)
        return DecodeRoot(root, type, out);
    std::string first;
    // Only a number error is retried; every other parse failure, or a retry that fails too, gives
    // the original error.
    auto copy = err == simdjson::NUMBER_ERROR ? WithoutOversizeNumbers(text, &first) : std::nullopt;
    if (!copy || Parser().parse(copy->data(), copy->size(), true).get(root))
        return ParseFailure(err);
    // A decoding error in the copy is returned first. Otherwise the decode still fails, naming the
    // first oversize number, while the fields it filled stay filled.
    QOR_TRY(DecodeRoot(root, type, out));
    return Fail("json: " + first + " is out of range for a 64-bit number");
}

}  // namespace

// These give code outside this file the same key lookup and message wording that Reader uses.
const FieldDesc* FindField(std::span<const FieldDesc> fields, std::string_view key, size_t hint) {
    return FindFieldIn(fields, key, hint);
}
const char* WantedText(Type::Kind kind) {
    return Want(kind);
}
std::string GotText(simdjson::dom::element e) {
    return Got(e);
}

void AppendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t done = 0;
    size_t i = 0;
    // done marks the first byte not yet copied. Runs of plain or valid UTF-8 bytes are appended in
    // one go when an escape is needed or at the end.
    auto flush = [&] { out.append(s.data() + done, i - done); };
    while (i < s.size()) {
        unsigned char c = s[i];
        if (PlainAscii(c)) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            flush();
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
            }
            done = ++i;
            continue;
        }
        char32_t cp = 0;
        size_t n = Utf8Sequence(s, i, &cp);
        if (n == 0) {  // each byte that starts no character stands for one replacement character
            flush();
            out += "\\ufffd";
            done = ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {  // line and paragraph separators end JavaScript lines
            flush();
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
            done = i += n;
        } else {
            // A valid multi-byte character is kept as it is, not escaped.
            i += n;
        }
    }
    flush();
    out.push_back('"');
}

namespace detail {

Status DecodeText(std::string_view json, const Type& type, void* out) {
    dom::element root;
    // The third argument has simdjson copy json into its own padded buffer, since a string_view
    // carries no guaranteed padding.
    auto err = Parser().parse(json.data(), json.size(), true).get(root);
    return DecodeParsed(err, root, json, type, out);
}

Status DecodeBuffer(std::string& json, const Type& type, void* out, bool firstValueOnly) {
    size_t size = json.size();
    size_t len = size;
    // With firstValueOnly, anything after the first complete value is left out of the parse.
    if (firstValueOnly) {
        size_t end = FirstValueEnd(json);
        if (end != std::string_view::npos)
            len = end;  // else the parser reports what is wrong
    }
    // The zero padding is added in place so the parser can read the caller's buffer without a
    // copy, then trimmed again. The retry in DecodeParsed sees only the parsed prefix.
    json.resize(size + kJsonPadding, '\0');
    dom::element root;
    auto err = Parser().parse(json.data(), len, false).get(root);
    json.resize(size);
    return DecodeParsed(err, root, std::string_view(json).substr(0, len), type, out);
}

void EncodeValue(const Type& type, const void* value, std::string& out) {
    Encode(type, value, out);
}

}  // namespace detail

Result<std::string> ReadJsonFile(const std::string& path) {
    auto fd = file::Open(path, O_RDONLY);
    if (!fd)
        return std::unexpected(std::move(fd).error());
    struct stat st {};
    // The size is taken only for regular files; for others expected stays 0 and the buffer grows
    // by doubling from one byte.
    size_t expected = 0;
    if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode))
        expected = static_cast<size_t>(st.st_size);
    std::string buf;
    buf.reserve(expected + 1 + kJsonPadding);
    size_t used = 0;
    for (;;) {
        if (used == buf.size())
            buf.resize(std::max(buf.size() * 2, expected + 1));
        ssize_t n =
            util::RetryOnEintr([&] { return ::read(fd->get(), buf.data() + used, buf.size() - used); });
        if (n < 0)
            return SysFail("read", path);
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    buf.resize(used);
    // Capacity for the padding is kept, so DecodeBuffer's resize by kJsonPadding stays within the
    // existing allocation.
    buf.reserve(used + kJsonPadding);
    return buf;
}

}  // namespace qor::model
