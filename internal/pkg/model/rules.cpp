/*
 * Checks a parsed simdjson value against the kind a schema field declares, and writes it through
 * an untyped pointer when one is given. ReadValue dispatches by kind, ReadRecord matches keys to
 * fields, and ReadList sizes the destination and reads each element. Failure keeps only the first
 * bad value's message. As the recursion unwinds, each level adds its key or index, so steps are
 * stored innermost first. With no destination the walk stops at the first failure; when building,
 * it goes on, so later fields are still written.
 */
#include "internal/pkg/model/rules.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace qor::model {
namespace {

namespace dom = simdjson::dom;
using Kind = Type::Kind;

constexpr unsigned char Upper(unsigned char c) {
    return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

// Key equality without regard to case. Besides ASCII, the KELVIN SIGN folds onto k and the LONG S
// onto s, the only non-ASCII letters that fold onto ASCII ones.
bool FoldEqual(std::string_view key, std::string_view name) {
    // The key is walked in bytes and the table name one letter per step. For example, "Id" against
    // "id" matches because Upper makes both I.
    size_t i = 0, j = 0;
    while (i < key.size() && j < name.size()) {
        unsigned char a = key[i], b = Upper(name[j]);
        // A key byte of 0x80 or above matches only as part of the two folding sequences below; any
        // other such byte fails.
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
    // Both ends must be reached, so "idx" does not match "id" and "i" does not either.
    return i == key.size() && j == name.size();
}

// "a string", "an integer", ...: what a field of that kind takes.
const char* Wanted(Kind k) {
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

// What a JSON value is, for an error message ("an object", "null", "12.5").
std::string Got(dom::element e, const Outsized* numbers) {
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
        // A number is shown as written, so the message names the value that failed.
        default: {
            std::string n;
            AppendElement(n, e, numbers);
            return n;
        }
    }
}

// ---------------------------------------------------------------- one rule per kind of value

void ReadString(dom::element e, const Type& t, void* out, Failure& f) {
    std::string_view s;
    if (e.get(s) != simdjson::SUCCESS)
        return f.Mismatch(t.kind, e);
    if (out)
        static_cast<std::string*>(out)->assign(s);
}

void ReadInt(dom::element e, const Type& t, void* out, Failure& f) {
    switch (e.type()) {
        case dom::element_type::INT64:
            if (out)
                *static_cast<int64_t*>(out) = e.get_int64().value_unsafe();
            return;
        // simdjson gives UINT64 only for integers above the int64 maximum, so every value here is
        // out of range.
        case dom::element_type::UINT64:
            return f.OutOfRange(e, "a 64-bit integer");
        default:
            // An integer beyond 64 bits, such as twenty-five digits, is out of range. An oversized
            // value with a fraction or exponent, such as 1e400, is a mismatch instead.
            if (auto number = OutsizedNumber(e, f.Numbers()); number && IsIntegerText(*number))
                return f.OutOfRange(e, "a 64-bit integer");
            return f.Mismatch(t.kind, e);  // a fraction or an exponent makes no integer
    }
}

void ReadFloat32(dom::element e, const Type& t, void* out, Failure& f) {
    float v = 0;
    // An integer beyond 64 bits, such as a 1 followed by thirty zeros, still fits a float and is
    // stored. 1e400 makes from_chars fail and is reported out of range.
    if (auto number = OutsizedNumber(e, f.Numbers())) {
        // Beyond 64 bits, a number may still be within a float's range.
        if (std::from_chars(number->data(), number->data() + number->size(), v).ec != std::errc())
            return f.OutOfRange(e, "a 32-bit float");
    } else {
        switch (e.type()) {
            case dom::element_type::INT64:
                v = static_cast<float>(e.get_int64().value_unsafe());
                break;
            case dom::element_type::UINT64:
                v = static_cast<float>(e.get_uint64().value_unsafe());
                break;
            case dom::element_type::DOUBLE:
                v = static_cast<float>(e.get_double().value_unsafe());
                break;
            default:
                return f.Mismatch(t.kind, e);
        }
    }
    // Every path ends here, so a value that is not finite as a float is never stored.
    if (!std::isfinite(v))
        return f.OutOfRange(e, "a 32-bit float");
    if (out)
        *static_cast<float*>(out) = v;
}

void ReadBool(dom::element e, const Type& t, void* out, Failure& f) {
    bool b = false;
    if (e.get(b) != simdjson::SUCCESS)
        return f.Mismatch(t.kind, e);
    if (out)
        *static_cast<bool*>(out) = b;
}

// Any value is taken, and kept as compact text.
void ReadRaw(dom::element e, void* out, const Outsized* numbers) {
    if (!out)
        return;
    auto& raw = *static_cast<std::string*>(out);
    raw.clear();
    AppendElement(raw, e, numbers);
}

// Reads a member or an element; true when the first bad value was met inside it, so that the
// caller adds its step to the place.
bool ReadPart(dom::element e, const Type& t, void* out, Failure& f) {
    // The result is true only when this very call set the failure. Each enclosing level then adds
    // exactly one step: for apps[2].id, ReadRecord adds id, ReadList adds [2], and the root adds
    // apps.
    const bool before = f.Set();
    ReadValue(e, t, out, f);
    return !before && f.Set();
}

// Null elements leave theirs as they are.
void ReadList(dom::element e, const Type& t, void* out, Failure& f) {
    dom::array arr;
    if (e.get(arr) != simdjson::SUCCESS)
        return f.Mismatch(t.kind, e);
    // t.fill sizes the destination to the array's length and gives the first element's address;
    // element i lies at i times elemSize past it.
    char* first = out ? static_cast<char*>(t.fill(out, arr.size())) : nullptr;
    size_t i = 0;
    for (dom::element x : arr) {
        // Null elements are skipped, keeping whatever fill left in their slot.
        if (!x.is_null() && ReadPart(x, *t.elem, first ? first + i * t.elemSize : nullptr, f)) {
            f.Index(i);
            // Only a pure check stops here. When building, the walk continues so the remaining
            // elements are still written, but the message stays the first one.
            if (!out)
                return;
        }
        ++i;
    }
}

}  // namespace

// An exact match wins over a folded one, so a table holding both "id" and "ID" keeps each key on
// its own field.
const FieldDesc* FindFieldByKey(std::span<const FieldDesc> fields, std::string_view key) {
    for (const FieldDesc& f : fields) {
        if (f.key == key)
            return &f;
    }
    for (const FieldDesc& f : fields) {
        if (FoldEqual(key, f.key))
            return &f;
    }
    return nullptr;
}

// The match here is exact only, with no folding. An unknown key gives fields.size(), which
// RecordReader::Text treats as out of range and answers with empty.
size_t FieldIndex(const Schema& schema, std::string_view key) {
    for (size_t i = 0; i < schema.fields.size(); ++i) {
        if (schema.fields[i].key == key)
            return i;
    }
    return schema.fields.size();
}

void Failure::Note(std::string text) {
    if (set_)
        return;  // the first bad value is the one told
    set_ = true;
    text_ = std::move(text);
}

void Failure::Mismatch(Type::Kind want, dom::element got) {
    // The check skips building the Got text once a failure is held.
    if (!set_)
        Note(std::string("expected ") + Wanted(want) + ", got " + Got(got, numbers_));
}

void Failure::OutOfRange(dom::element got, const char* what) {
    if (!set_)
        Note(Got(got, numbers_) + " is out of range for " + what);
}

void Failure::Key(std::string_view key) {
    steps_.push_back({std::string(key), 0, false});
}

void Failure::Index(size_t index) {
    steps_.push_back({{}, index, true});
}

// Steps are stored innermost first and read here in reverse. For steps {id, [2], apps} and root
// CacheFileStruct, the result is json: "apps[2].id" of CacheFileStruct: followed by the message.
Error Failure::ToError(std::string_view root) const {
    std::string where;
    if (steps_.empty()) {
        if (!root.empty())
            where = std::string(root) + ": ";
    } else {
        std::string path;
        for (auto s = steps_.rbegin(); s != steps_.rend(); ++s) {
            if (s->isIndex) {
                path += '[' + std::to_string(s->index) + ']';
            } else {
                // A dot goes only between names; an index is appended right after what precedes
                // it.
                if (!path.empty())
                    path += '.';
                path += s->key;
            }
        }
        where = "\"" + path + "\"" + (root.empty() ? "" : " of " + std::string(root)) + ": ";
    }
    return Error{"json: " + where + text_, 0};
}

void ReadValue(dom::element e, const Type& t, void* out, Failure& f) {
    switch (t.kind) {
        case Kind::kString:
            return ReadString(e, t, out, f);
        case Kind::kInt:
            return ReadInt(e, t, out, f);
        case Kind::kFloat32:
            return ReadFloat32(e, t, out, f);
        case Kind::kBool:
            return ReadBool(e, t, out, f);
        case Kind::kRaw:
            return ReadRaw(e, out, f.Numbers());
        case Kind::kList:
            return ReadList(e, t, out, f);
        case Kind::kRecord: {
            dom::object obj;
            if (e.get(obj) != simdjson::SUCCESS)
                return f.Mismatch(t.kind, e);
            // A nested record gets no captured array, so string views are gathered for the top
            // level only.
            return ReadRecord(obj, t.schema(), out, nullptr, f);
        }
    }
}

// Unknown keys are passed over. A null value leaves its field as it is, but for a list, which it
// empties as an absent key leaves it, and a raw field, which says null.
void ReadRecord(dom::object obj, const Schema& schema, void* out, std::string_view* captured, Failure& f) {
    // The field after the last one matched is passed to FindField as a hint.
    size_t hint = 0;
    for (auto [key, value] : obj) {
        const FieldDesc* field = FindField(schema.fields, key, hint);
        if (!field)
            continue;
        const size_t index = static_cast<size_t>(field - schema.fields.data());
        hint = index + 1;
        void* at = out ? field->at(out) : nullptr;
        // A null never calls a rule, so it is never a failure, whatever the field's kind.
        if (value.is_null()) {
            if (at && field->type->kind == Kind::kRaw)
                *static_cast<std::string*>(at) = "null";
            if (at && field->type->kind == Kind::kList)
                field->type->reset(at);
            continue;
        }
        // A string value is captured and, when building, also copied into the member. Any other
        // value falls through to ReadPart, which reports the mismatch.
        if (captured && field->type->kind == Kind::kString) {
            std::string_view s;
            if (value.get(s) == simdjson::SUCCESS) {
                captured[index] = s;
                if (at)
                    static_cast<std::string*>(at)->assign(s);
                continue;
            }
        }
        if (ReadPart(value, *field->type, at, f)) {
            f.Key(key);
            // When building, the walk goes on to the remaining keys after a failure.
            if (!out)
                return;
        }
    }
}

// Names the record a value is read into; for example, a list of AppInfoStruct gives AppInfoStruct
// list.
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

Error SyntaxError(simdjson::error_code err) {
    // An empty input gets this message; every other error carries simdjson's own message after the
    // json: prefix.
    if (err == simdjson::EMPTY)
        return Error{"json: unexpected end of JSON input", 0};
    return Error{std::string("json: ") + simdjson::error_message(err), 0};
}

}  // namespace qor::model
