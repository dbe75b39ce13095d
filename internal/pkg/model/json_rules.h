// The reading rules every decoder of records shares: which field a key fills, and how a value of
// the wrong type is told.
#pragma once

#include <simdjson.h>

#include <span>
#include <string>
#include <string_view>

#include "internal/pkg/model/json.h"

namespace qor::model {

// The field a key fills: an exact match first, else the first equal without regard to case. The
// field at `hint` (the one after the previous key's) is tried first.
const FieldDesc* FindField(std::span<const FieldDesc> fields, std::string_view key, size_t hint);

// "a string", "an integer", ...: what a field of that kind takes.
const char* WantedText(Type::Kind kind);

// What a JSON value is, for an error message ("an object", "null", "12.5").
std::string GotText(simdjson::dom::element e);

}  // namespace qor::model
