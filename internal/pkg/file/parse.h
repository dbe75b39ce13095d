// Filling a record from a JSON file.
#pragma once

#include <string>

#include "internal/pkg/error/error.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/model/json.h"

namespace qor::file {

// Decodes the first JSON value of the file into record; fields the JSON does not name keep their
// values, and whatever follows that first value is not read. A missing file gives the error
// "<path> is not existed".
template <class Record>
Status Parse(const std::string& path, Record& record) {
    if (!Exists(path))
        return Fail(path + " is not existed");
    auto text = model::ReadJsonFile(path);
    if (!text)
        return std::unexpected(std::move(text).error());
    return model::DecodeFirst(*text, record);
}

}  // namespace qor::file
