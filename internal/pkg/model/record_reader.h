// Reading JSON records of one type with the decoder's rules (key matching, types of values) but
// building nothing: a record is checked and the values of its text fields are given in place. For
// listings that want a few fields of many small records.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/json.h"

namespace qor::model {

class RecordReader {
  public:
    explicit RecordReader(const Schema& schema);
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Checks text, which must hold one JSON object and be followed by kJsonPadding readable bytes.
    // The error reads like the decoder's.
    [[nodiscard]] Status Read(std::string_view text);
    // After a successful Read: the value of a text field, by its index in the table (empty when
    // the key was absent or null). Valid until the next Read.
    std::string_view Text(size_t field) const;

    // The index of the field with exactly this key in the table.
    static size_t FieldIndex(const Schema& schema, std::string_view key);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qor::model
