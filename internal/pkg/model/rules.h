// The reading rules every reader of records shares (the whole-text decoder, the record reader and
// the catalogue's streaming reader): which field a key fills, which JSON values each kind of field
// takes, and how a wrong one is told. For readers inside internal/pkg; the face for everyone else is
// json.h and record_reader.h.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/model/mend.h"

namespace qor::model {

// The field a key fills: an exact match first, else the first equal without regard to case.
const FieldDesc* FindFieldByKey(std::span<const FieldDesc> fields, std::string_view key);

// The same, trying the field at `hint` (the one after the previous key's) first: keys mostly come
// in table order. Inline, as it is asked once per member of every entry.
inline const FieldDesc* FindField(std::span<const FieldDesc> fields, std::string_view key, size_t hint) {
    if (hint < fields.size() && fields[hint].key == key)
        return &fields[hint];
    return FindFieldByKey(fields, key);
}

// The index of the field with exactly this key in the table (the table's size when none has it).
size_t FieldIndex(const Schema& schema, std::string_view key);

// The first bad value a reading met and where it sits. The steps of its place are added on the way
// back out of the reading, so nothing is spent on places while all is well. numbers: those of the
// text being read (mend.h), by which their stand-ins are read and told.
class Failure {
  public:
    explicit Failure(const Outsized* numbers = nullptr) : numbers_(numbers) {}
    const Outsized* Numbers() const { return numbers_; }
    bool Set() const { return set_; }
    // A value of another kind than the field takes: "expected an integer, got a string".
    void Mismatch(Type::Kind want, simdjson::dom::element got);
    // A number the field cannot hold: "1e40 is out of range for a 32-bit float".
    void OutOfRange(simdjson::dom::element got, const char* what);
    // One step further out: the key of a member, the index of an element.
    void Key(std::string_view key);
    void Index(size_t index);
    // The one wording of every reader: json: "apps[3].id" of CacheFileStruct: expected ...; root
    // names the type the whole text was read as (empty for a plain value).
    Error ToError(std::string_view root) const;

  private:
    struct Step {
        std::string key;
        size_t index = 0;
        bool isIndex = false;
    };
    void Note(std::string text);

    const Outsized* numbers_;
    bool set_ = false;
    std::string text_;
    std::vector<Step> steps_;  // innermost first
};

// Reads a parsed value as a value of type t into out; with out null it only checks it. Checking
// stops at the first bad value; filling reads on, so that the other fields are still filled. Either
// way only the first bad value is told in f.
void ReadValue(simdjson::dom::element e, const Type& t, void* out, Failure& f);

// The members of an object as a record of schema, as ReadValue reads a record. captured, when given,
// holds one view per field of the table and receives the string values of the text fields (a later
// key overrides an earlier one, as when decoding); the views point into the parsed document.
void ReadRecord(simdjson::dom::object obj, const Schema& schema, void* out, std::string_view* captured,
                Failure& f);

// The name a type is told by in errors: its record's, "<record> list", or empty.
std::string TypeName(const Type& t);

// What the parser refused, worded as every reader words it.
Error SyntaxError(simdjson::error_code err);

// Writes a parsed value back out compactly, numbers in the writer's forms (json_write.cpp); a stand-in
// of numbers as the number was written.
void AppendElement(std::string& out, simdjson::dom::element e, const Outsized* numbers = nullptr);

}  // namespace qor::model
