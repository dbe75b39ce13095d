// Reading and writing records as JSON. Every record has one field table (its Schema); the same
// table drives both directions, so a record is described once and never hand-coded.
//
// Adding a record elsewhere in the tree (say records::ApplicationJson):
//   header:  namespace qor::model { template <> const Schema& SchemaOf<records::ApplicationJson>(); }
//   source:  namespace qor::model {
//            template <> const Schema& SchemaOf<records::ApplicationJson>() {
//                using R = records::ApplicationJson;
//                static constexpr FieldDesc kFields[] = {Field<&R::Package>("package"), ...};
//                static constexpr Schema kSchema{"ApplicationJson", kFields};
//                return kSchema;
//            } }
// Member types: std::string, int64_t, float, bool, another record, std::optional<std::vector<T>>
// of any of these; RawField for a std::string that keeps a JSON value as text. Then Decode / Encode work on
// it like on every other record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/pkg/error/error.h"

namespace qor::model {

struct Schema;

// How values of one C++ type are read and written.
struct Type {
    enum class Kind { kString, kInt, kFloat32, kBool, kRaw, kList, kRecord };
    Kind kind;
    // kList: the element type and its size; fill makes n fresh elements and returns the first;
    // items gives the elements held, false when the list was never filled; reset makes it never
    // filled again.
    const Type* elem = nullptr;
    size_t elemSize = 0;
    void* (*fill)(void* list, size_t n) = nullptr;
    bool (*items)(const void* list, const void** first, size_t* n) = nullptr;
    void (*reset)(void* list) = nullptr;
    // kRecord: the record's table.
    const Schema& (*schema)() = nullptr;
};

// Field option: an empty text is left out when written.
inline constexpr unsigned kOmitEmpty = 1;

struct FieldDesc {
    std::string_view key;
    const Type* type;
    void* (*at)(void* record);  // the field inside a record
    bool omitEmpty = false;
};

struct Schema {
    std::string_view name;  // shown in decoding errors
    std::span<const FieldDesc> fields;
};

// The table of a record; specialised once per record type (declared beside the record).
template <class R>
const Schema& SchemaOf();

template <class T>
struct TypeFor {  // records
    static_assert(std::is_class_v<T>, "no JSON form for this member type");
    static constexpr Type value{Type::Kind::kRecord, nullptr, 0, nullptr, nullptr, nullptr, &SchemaOf<T>};
};
template <>
struct TypeFor<std::string> {
    static constexpr Type value{Type::Kind::kString};
};
template <>
struct TypeFor<int64_t> {
    static constexpr Type value{Type::Kind::kInt};
};
template <>
struct TypeFor<float> {
    static constexpr Type value{Type::Kind::kFloat32};
};
template <>
struct TypeFor<bool> {
    static constexpr Type value{Type::Kind::kBool};
};
template <class T>
struct TypeFor<std::optional<std::vector<T>>> {
    static_assert(!std::is_same_v<T, bool>, "lists of flags are not supported");
    using List = std::optional<std::vector<T>>;
    static void* Fill(void* list, size_t n) {
        auto& l = *static_cast<List*>(list);
        l.emplace(n);
        return l->data();
    }
    static bool Items(const void* list, const void** first, size_t* n) {
        const auto& l = *static_cast<const List*>(list);
        if (!l)
            return false;
        *first = l->data();
        *n = l->size();
        return true;
    }
    static void Reset(void* list) { static_cast<List*>(list)->reset(); }
    static constexpr Type value{Type::Kind::kList, &TypeFor<T>::value, sizeof(T), &Fill, &Items, &Reset};
};

template <class T>
struct TypeFor<std::vector<T>> {
    static_assert(sizeof(T) == 0, "lists are std::optional<std::vector<T>>: never filled is written as null");
};

inline constexpr Type kRawType{Type::Kind::kRaw};

namespace detail {
template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
    using Record = R;
    using Value = T;
};
}  // namespace detail

// One row of a record's table: Field<&Record::Member>("key", options).
template <auto M>
constexpr FieldDesc Field(std::string_view key, unsigned options = 0) {
    using Record = typename detail::MemberOf<M>::Record;
    using Value = typename detail::MemberOf<M>::Value;
    return FieldDesc{key, &TypeFor<Value>::value,
                     [](void* r) -> void* { return &(static_cast<Record*>(r)->*M); },
                     (options & kOmitEmpty) != 0};
}

// A std::string member that holds any JSON value as compact text ("null" when absent or null).
template <auto M>
constexpr FieldDesc RawField(std::string_view key) {
    using Record = typename detail::MemberOf<M>::Record;
    static_assert(std::is_same_v<typename detail::MemberOf<M>::Value, std::string>);
    return FieldDesc{key, &kRawType, [](void* r) -> void* { return &(static_cast<Record*>(r)->*M); }};
}

// simdjson reads this many bytes past the end of its input.
inline constexpr size_t kJsonPadding = 64;

namespace detail {
[[nodiscard]] Status DecodeText(std::string_view json, const Type& type, void* out);
[[nodiscard]] Status DecodeBuffer(std::string& json, const Type& type, void* out, bool firstValueOnly);
[[nodiscard]] Status DecodeFile(const std::string& path, const Type& type, void* out);
void EncodeValue(const Type& type, const void* value, std::string& out);
}  // namespace detail

// Decodes a whole JSON text into out. Keys match exactly, else without regard to case; unknown
// keys are ignored, whatever their values (numbers beyond any integer or double, nesting ten
// thousand deep); absent or null keys leave fields as they are, but a null empties a list; a lone
// surrogate escape reads as U+FFFD. A value of the wrong type (or a number its field cannot hold)
// fails the decoding but the other fields are still filled; the first such error is returned.
template <class T>
[[nodiscard]] Status Decode(std::string_view json, T& out) {
    return detail::DecodeText(json, TypeFor<T>::value, &out);
}

// As Decode, for text the caller owns: it is padded in place instead of copied (large files).
template <class T>
[[nodiscard]] Status DecodeBuffer(std::string& json, T& out) {
    return detail::DecodeBuffer(json, TypeFor<T>::value, &out, false);
}

// Decodes the first JSON value of the text; whatever follows it is not looked at.
template <class T>
[[nodiscard]] Status DecodeFirst(std::string& json, T& out) {
    return detail::DecodeBuffer(json, TypeFor<T>::value, &out, true);
}

// A fresh value decoded from a JSON text; null gives the empty value.
template <class T>
[[nodiscard]] Result<T> DecodeAs(std::string_view json) {
    T value{};
    QOR_TRY(Decode(json, value));
    return value;
}

// A list of records from a JSON text (a payload); null gives an empty list.
template <class R>
[[nodiscard]] Result<std::vector<R>> DecodeList(std::string_view json) {
    std::optional<std::vector<R>> list;
    QOR_TRY(Decode(json, list));
    return list ? std::move(*list) : std::vector<R>{};
}

// An integer from a JSON text (a payload); null gives 0.
[[nodiscard]] inline Result<int64_t> DecodeInt(std::string_view json) {
    return DecodeAs<int64_t>(json);
}

// The whole file, read with room for the reader's padding (for DecodeBuffer / DecodeFirst).
[[nodiscard]] Result<std::string> ReadJsonFile(const std::string& path);

// Decodes the first JSON value of the file into record; fields the JSON does not name keep their
// values, and whatever follows that first value is not read. A missing file gives the error
// "<path> is not existed".
template <class Record>
[[nodiscard]] Status DecodeFile(const std::string& path, Record& record) {
    return detail::DecodeFile(path, TypeFor<Record>::value, &record);
}

// Compact JSON, keys in field order. Writing cannot fail.
template <class T>
void EncodeTo(const T& value, std::string& out) {
    detail::EncodeValue(TypeFor<T>::value, &value, out);
}
template <class T>
std::string Encode(const T& value) {
    std::string out;
    EncodeTo(value, out);
    return out;
}

// A text as a JSON string, escaped the way the rest of the writer does.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace qor::model
