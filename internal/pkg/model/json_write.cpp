// Writing records as compact JSON, in the forms of the platform's own encoder.
#include <charconv>
#include <cmath>
#include <vector>

#include "internal/pkg/model/json.h"
#include "internal/pkg/model/rules.h"
#include "internal/pkg/util/commons.h"

namespace qor::model {
namespace {

namespace dom = simdjson::dom;
using Kind = Type::Kind;

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that go out unchanged: printable, and not one of " \ < > & (the last three are
// escaped so the text is safe to embed in HTML, as the platform's own encoder does).
constexpr bool PlainAscii(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendInt(std::string& out, auto v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The digits of a scientific form ("-1.25e+02") written as plain decimal ("-125").
void AppendPlainDecimal(std::string& out, std::string_view s) {
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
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

// The number form of the platform's encoder: the shortest digits that read back to the same value,
// plain decimal for 1e-6 <= |v| < 1e21, exponent form (1e+21, 1e-7) outside.
template <class F>
void AppendFloat(std::string& out, F v) {
    if (!std::isfinite(v)) {
        out += "null";  // JSON has no form for these
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0" : "0";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    F a = std::fabs(v);
    if (a >= F(1e-6) && a < F(1e21))
        return AppendPlainDecimal(out, s);
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {  // e-07 -> e-7
        out.append(s.substr(0, n - 2));
        out.push_back(s[n - 1]);
    } else {
        out.append(s);
    }
}

void Encode(const Type& t, const void* v, std::string& out);

// A list never filled is written as null.
void EncodeList(const Type& t, const void* v, std::string& out) {
    const void* first = nullptr;
    size_t n = 0;
    if (!t.items(v, &first, &n)) {
        out += "null";
        return;
    }
    out.push_back('[');
    for (size_t i = 0; i < n; ++i) {
        if (i)
            out.push_back(',');
        Encode(*t.elem, static_cast<const char*>(first) + i * t.elemSize, out);
    }
    out.push_back(']');
}

void EncodeRecord(const Type& t, const void* v, std::string& out) {
    // The accessors are shared with reading; nothing is written through them here.
    void* rec = const_cast<void*>(v);
    out.push_back('{');
    bool first = true;
    for (const FieldDesc& f : t.schema().fields) {
        const void* field = f.at(rec);
        if (f.omitEmpty && f.type->kind == Kind::kString && static_cast<const std::string*>(field)->empty())
            continue;
        if (!first)
            out.push_back(',');
        first = false;
        AppendJsonString(out, f.key);
        out.push_back(':');
        Encode(*f.type, field, out);
    }
    out.push_back('}');
}

void Encode(const Type& t, const void* v, std::string& out) {
    switch (t.kind) {
        case Kind::kString:
            return AppendJsonString(out, *static_cast<const std::string*>(v));
        case Kind::kInt:
            return AppendInt(out, *static_cast<const int64_t*>(v));
        case Kind::kFloat32:
            return AppendFloat(out, *static_cast<const float*>(v));
        case Kind::kBool:
            out += *static_cast<const bool*>(v) ? "true" : "false";
            return;
        case Kind::kRaw: {
            const auto& raw = *static_cast<const std::string*>(v);
            out += raw.empty() ? std::string_view("null") : std::string_view(raw);
            return;
        }
        case Kind::kList:
            return EncodeList(t, v, out);
        case Kind::kRecord:
            return EncodeRecord(t, v, out);
    }
}

// An ASCII byte that does not go out as it is.
void AppendEscaped(std::string& out, unsigned char c) {
    if (char e = util::ShortEscape(c)) {
        out.push_back('\\');
        out.push_back(e);
        return;
    }
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

}  // namespace

void AppendElement(std::string& out, dom::element e, const Outsized* numbers) {
    // Arrays and objects being written, innermost last: a value may be nested ten thousand deep,
    // too deep to go down by calls.
    struct Open {
        dom::array::iterator element, elementsEnd;
        dom::object::iterator member, membersEnd;
        bool object = false, first = true;
    };
    std::vector<Open> open;
    // Writes a value, or begins an array or an object.
    auto write = [&](dom::element v) {
        switch (v.type()) {
            case dom::element_type::ARRAY: {
                dom::array arr = v.get_array().value_unsafe();
                out.push_back('[');
                open.push_back({arr.begin(), arr.end(), {}, {}, false});
                break;
            }
            case dom::element_type::OBJECT: {
                dom::object obj = v.get_object().value_unsafe();
                out.push_back('{');
                open.push_back({{}, {}, obj.begin(), obj.end(), true});
                break;
            }
            case dom::element_type::INT64:
                AppendInt(out, v.get_int64().value_unsafe());
                break;
            case dom::element_type::UINT64:
                AppendInt(out, v.get_uint64().value_unsafe());
                break;
            case dom::element_type::DOUBLE:
                if (auto number = OutsizedNumber(v, numbers))
                    out += *number;
                else
                    AppendFloat(out, v.get_double().value_unsafe());
                break;
            case dom::element_type::STRING:
                AppendJsonString(out, v.get_string().value_unsafe());
                break;
            case dom::element_type::BOOL:
                out += v.get_bool().value_unsafe() ? "true" : "false";
                break;
            case dom::element_type::NULL_VALUE:
                out += "null";
                break;
        }
    };
    write(e);
    while (!open.empty()) {
        Open& at = open.back();
        const bool done = at.object ? at.member == at.membersEnd : at.element == at.elementsEnd;
        if (done) {
            out.push_back(at.object ? '}' : ']');
            open.pop_back();
            continue;
        }
        if (!at.first)
            out.push_back(',');
        at.first = false;
        dom::element next;
        if (at.object) {
            AppendJsonString(out, at.member.key());
            out.push_back(':');
            next = at.member.value();
            ++at.member;
        } else {
            next = *at.element;
            ++at.element;
        }
        write(next);  // may grow open: at is not used after it
    }
}

void AppendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t done = 0;
    size_t i = 0;
    auto flush = [&] { out.append(s.data() + done, i - done); };
    while (i < s.size()) {
        unsigned char c = s[i];
        if (PlainAscii(c)) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            flush();
            AppendEscaped(out, c);
            done = ++i;
            continue;
        }
        char32_t cp = 0;
        size_t n = util::DecodeRune(s.substr(i), &cp);
        if (n == 0) {  // each byte that starts no character stands for one replacement character
            flush();
            out += "\\ufffd";
            done = ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {  // line and paragraph separators end JavaScript lines
            flush();
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
            done = i += n;
        } else {
            i += n;
        }
    }
    flush();
    out.push_back('"');
}

namespace detail {

void EncodeValue(const Type& type, const void* value, std::string& out) {
    Encode(type, value, out);
}

}  // namespace detail

}  // namespace qor::model
