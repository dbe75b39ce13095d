// The catalogue cache as the query commands read it: front to back through a small buffer, each
// entry checked and handed on, so that a catalogue of many thousand applications costs little more
// than reading the file. Decoding every entry into a record first costs more memory, and time, than
// a query's whole output. Also the same kind of cheap reading for small records (the installed
// applications' files) when only a few of their fields are wanted.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"

namespace qor::service {

// One entry of the catalogue's apps as the reader meets it. The views are valid during the call
// that receives the entry only.
struct CatalogueEntry {
    std::string_view Package;
    std::string_view Name;
    std::string_view AppVersion;
    std::string_view IsInstalled;

    // The entry as compact JSON text ("null" for a null entry), made on request: only the entries
    // a caller keeps whole need it.
    std::string Json() const;

    const void* element = nullptr;  // the parsed entry, the reader's own
};

struct CatalogueVisitor {
    // An apps list begins: entries handed on before belong to a list the later one replaces.
    std::function<void()> onApps;
    std::function<void(const CatalogueEntry&)> onEntry;
};

// Reads the catalogue cache /var/lib/qor-pkg/appcenter.json and hands each entry of its apps to the
// visitor, in order. The whole file is checked as GetAppCenterJson checks it (JSON syntax, UTF-8,
// the type of every known field), so an error can come after entries were handed on: callers keep
// what they need and act only on success. Gives the catalogue's origin. A missing file fails as
// GetAppCenterJson does, with its message and "No content".
Result<std::string> ScanCatalogue(const CatalogueVisitor& visitor);

// The whole record of an entry handed on by ScanCatalogue, from its Json().
Result<model::AppInfoStruct> DecodeCatalogueEntry(std::string_view json);

// Reads JSON records of one type with the record decoder's rules (key matching, types of values)
// but builds nothing: it checks a record and gives the values of its text fields in place.
class RecordReader {
  public:
    explicit RecordReader(const model::Schema& schema);
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Checks text, which must hold one JSON object and be followed by model::kJsonPadding readable
    // bytes. The error reads like the decoder's.
    Status Read(std::string_view text);
    // After a successful Read: the value of a text field, by its index in the table (empty when
    // the key was absent or null). Valid until the next Read.
    std::string_view Text(size_t field) const;

    // The index of the field with exactly this key in the table.
    static size_t FieldIndex(const model::Schema& schema, std::string_view key);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qor::service
