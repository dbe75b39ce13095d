// The record reader of listings against the record decoder: the same verdict on every record, and
// the same text fields.
#include "internal/pkg/model/record_reader.h"

#include <gtest/gtest.h>

#include "internal/pkg/model/json.h"
#include "internal/pkg/records/application_json.h"

namespace qor::model {
namespace {

using records::ApplicationJson;

TEST(RecordReaderTest, ReadsRecordsAsTheDecoderDoes) {
    const Schema& schema = SchemaOf<ApplicationJson>();
    const size_t package = RecordReader::FieldIndex(schema, "package");
    const size_t version = RecordReader::FieldIndex(schema, "version");
    const std::string cases[] = {
        R"({"package":"a","version":"1","port":80,"size":3,"gui":true})",
        R"({"Package":"b","VERSION":null,"unknown":[1,2]})",
        R"({"package":"c","port":"80"})",
        R"({"package":"d","size":1.5})",
        R"({"package":"e","version":{}})",
        R"(null)",
        R"([])",
        R"({"package":"f")",
        "{\"package\":\"\xff\"}",
    };
    RecordReader reader(schema);
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        std::string padded = text;
        padded.reserve(text.size() + kJsonPadding);
        Status read = reader.Read(padded);
        ApplicationJson record;
        std::string copy = text;
        Status decoded = DecodeBuffer(copy, record);
        // A record is one object: null is no record, though the decoder alone would take it.
        bool decoderTakes = decoded && text != "null";
        ASSERT_EQ(read.has_value(), decoderTakes) << (read ? "" : read.error().text);
        if (read) {
            EXPECT_EQ(reader.Text(package), record.Package);
            EXPECT_EQ(reader.Text(version), record.Version);
        } else if (!decoded) {
            EXPECT_EQ(read.error().text, decoded.error().text);  // one wording for both
        }
    }
}

}  // namespace
}  // namespace qor::model
