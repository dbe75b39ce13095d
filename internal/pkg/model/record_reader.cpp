/*
 * Checks JSON records against one schema without building them. Read parses into the reader's
 * single parser and walks the object with ReadRecord, which gets no destination. For each field
 * index it keeps a view of the string value met there. The views point into the parser's document,
 * so each Read clears them first.
 */
#include "internal/pkg/model/record_reader.h"

#include <algorithm>
#include <vector>

#include "internal/pkg/model/rules.h"

namespace qor::model {

namespace dom = simdjson::dom;

struct RecordReader::Impl {
    explicit Impl(const Schema& s) : schema(s), texts(s.fields.size()) {
        // Sized once for any ordinary record: left to itself the parser grows at each record a
        // little longer than those before, on fresh pages every time.
        SizeParser(parser, kCapacity);
    }
    static constexpr size_t kCapacity = 4096;
    const Schema& schema;
    dom::parser parser;
    Outsized numbers;
    std::vector<std::string_view> texts;
};

RecordReader::RecordReader(const Schema& schema) : impl_(std::make_unique<Impl>(schema)) {}

RecordReader::~RecordReader() = default;

Status RecordReader::Read(std::string_view text) {
    std::fill(impl_->texts.begin(), impl_->texts.end(), std::string_view());
    dom::element root;
    if (auto err = Parse(impl_->parser, text, true, impl_->numbers, &root))
        return std::unexpected(SyntaxError(err));
    // Failure gets the numbers list so that ReadInt and ReadFloat32 can recognise a number the
    // parser could not hold.
    Failure f(&impl_->numbers);
    dom::object obj;
    if (root.get(obj) != simdjson::SUCCESS)
        f.Mismatch(Type::Kind::kRecord, root);
    else
        ReadRecord(obj, impl_->schema, nullptr, impl_->texts.data(), f);
    if (f.Set())
        return std::unexpected(f.ToError(impl_->schema.name));
    return {};
}

std::string_view RecordReader::Text(size_t field) const {
    return field < impl_->texts.size() ? impl_->texts[field] : std::string_view();
}

size_t RecordReader::FieldIndex(const Schema& schema, std::string_view key) {
    return model::FieldIndex(schema, key);
}

}  // namespace qor::model
