// The catalogue reader of the query commands against the record decoder: for every catalogue,
// valid or not, both must agree on success, and on every entry.
#include "internal/service/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/pkg/model/json.h"
#include "internal/pkg/paths/paths.h"
#include "internal/service/application_json.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::service {
namespace {

// Everything one scan reports: the four fields read directly for each entry, each entry decoded in
// full, and either the origin or the error text.
struct Scanned {
    bool ok = false;
    std::string error, origin;
    std::vector<std::string> packages, names, versions, installed;
    std::vector<model::AppInfoStruct> entries;
};

Scanned Scan(const std::string& text) {
    // Creates the state directory before the catalogue text is written to its file.
    std::filesystem::create_directories(paths::Get().stateDir);
    test::WriteFile(paths::Get().appCenterJson, text);
    Scanned s;
    // ScanCatalogue takes two callbacks. The first resets everything gathered whenever the reader
    // calls it, so only entries after its last call remain. The second receives each entry in
    // order.
    auto origin = ScanCatalogue({[&] { s = Scanned{}; },
                                 [&](const CatalogueEntry& e) {
                                     s.packages.emplace_back(e.Package);
                                     s.names.emplace_back(e.Name);
                                     s.versions.emplace_back(e.AppVersion);
                                     s.installed.emplace_back(e.IsInstalled);
                                     // Each entry's own JSON text is decoded alone as a full
                                     // record, so whole entries can be compared with the decoder's
                                     // reading of the file.
                                     auto whole = DecodeCatalogueEntry(e.Json());
                                     EXPECT_TRUE(whole) << whole.error().text;
                                     // A failed decode still pushes an empty record, keeping
                                     // entries aligned by index with the decoder's list.
                                     s.entries.push_back(whole.value_or(model::AppInfoStruct{}));
                                 }});
    // The scan returns the origin on success and an error carrying text otherwise.
    s.ok = origin.has_value();
    if (origin)
        s.origin = *origin;
    else
        s.error = origin.error().text;
    return s;
}

// Reads the text both ways and compares.
void Agree(const std::string& name, const std::string& text) {
    SCOPED_TRACE(name);
    Scanned s = Scan(text);
    std::string copy = text;
    model::CacheFileStruct decoded;
    Status d = model::DecodeBuffer(copy, decoded);
    // Success must match first. When both fail, only the reader's error form is checked: any text
    // beginning "json: ", not the decoder's message.
    ASSERT_EQ(s.ok, d.has_value()) << "reader: " << s.error << "\ndecoder: " << (d ? "" : d.error().text);
    if (!s.ok) {
        EXPECT_TRUE(s.error.starts_with("json: ")) << s.error;
        return;
    }
    EXPECT_EQ(s.origin, decoded.Origin);
    // A catalogue without apps, or with apps null, counts as an empty list, so "null" and "{}"
    // must give no entries from the reader either.
    const auto apps = decoded.Apps.value_or(std::vector<model::AppInfoStruct>{});
    // The counts must match before the per-field vectors are indexed.
    ASSERT_EQ(s.entries.size(), apps.size());
    for (size_t i = 0; i < apps.size(); ++i) {
        EXPECT_EQ(s.packages[i], apps[i].Package) << i;
        EXPECT_EQ(s.names[i], apps[i].Name) << i;
        EXPECT_EQ(s.versions[i], apps[i].AppVersion) << i;
        EXPECT_EQ(s.installed[i], apps[i].IsInstalled) << i;
        EXPECT_EQ(s.entries[i], apps[i]) << i;
    }
}

// A generated catalogue with the given number of apps and Chinese text, big enough to cross many
// of the reader's buffers.
std::string Big(size_t apps) {
    test::CatalogueSpec wanted;
    wanted.apps = apps;
    wanted.chinese = true;
    return test::MakeCatalogueJson(wanted);
}

TEST(CatalogueTest, ValidCataloguesReadAsTheDecoderReadsThem) {
    // One entry with twenty dependency objects nested in it, then another entry, so the reader
    // must find where a nested entry ends.
    std::string deps = R"({"apps":[{"package":"many","depends_apps":[)";
    for (int i = 0; i < 20; ++i)
        deps +=
            std::string(i ? "," : "") + R"({"package":"d)" + std::to_string(i) + R"(","app_version":"1"})";
    deps += R"(]},{"package":"after"}]})";
    // A 300000-character description makes one entry larger than a buffer, with another entry
    // after it.
    const std::string huge = R"({"apps":[{"package":"huge","description":")" + std::string(300000, 'x') +
                             R"("},{"package":"next"}]})";
    // No case states an expected result: the decoder's reading is the standard. Repeated keys,
    // repeated apps, odd white space, keys in other letter case and escapes in keys matter only as
    // far as the two readings agree.
    const std::pair<const char*, std::string> cases[] = {
        {"fixture catalogue across many buffers", Big(3000)},
        {"white space everywhere",
         " {\n \"origin\" :\t\"o\" ,\r\n \"apps\" : [ { \"package\" : \"a\" , \"app_version\" : \"1\" } ,\n "
         "null , { } ] "
         "}\n"},
        {"keys in other letter case",
         R"({"Apps":[{"PACKAGE":"x","Name":"n","App_Version":"1","IS_installed":"0"}]})"},
        {"kelvin sign in a key",
         "{\"apps\":[{\"pac\xE2\x84\xAA"
         "age\":\"k\"}]}"},
        {"escapes, and braces inside strings",
         R"({"apps":[{"pack\u0061ge":"a\"b},\\","name":"x},{y}]","en_name":"\u00e9\ud83d\ude00"},{"package":"}]"}]})"},
        {"repeated keys", R"({"apps":[{"package":"a","package":"b"},{"package":"c","package":null}]})"},
        {"apps twice", R"({"apps":[{"package":"a"}],"origin":"o","apps":[{"package":"b"}]})"},
        {"apps and then null", R"({"apps":[{"package":"a"}],"apps":null})"},
        {"many nested entries", deps},
        {"an entry larger than the buffer", huge},
        {"null catalogue", "null"},
        {"empty object", "{}"},
        {"empty apps", R"({"apps":[]})"},
        {"unknown keys", R"({"x":{"a":[1,{"b":"}"}]},"apps":[{"package":"a","zz":[{"}":"]"}]}],"y":null})"},
        {"categories", R"({"categories":[{"id":1,"name":"n"},null],"apps":[]})"},
        {"numbers", R"({"apps":[{"id":-5,"app_size":1e3,"downloads":9007199254740993},{"app_size":-0.0}]})"},
        {"nulls inside", R"({"apps":[null,{"package":"a","category_ids":[1,null],"depends_apps":[null]}]})"},
    };
    for (const auto& [name, text] : cases)
        Agree(name, text);
}

TEST(CatalogueTest, InvalidCataloguesFailAsTheDecoderFails) {
    std::string late = Big(500);
    // Inserted before the last "]" of the generated text, the entry with a string id comes after
    // 500 valid ones; brokenLate leaves a string open at the same place.
    late.insert(late.rfind(']'), R"(,{"id":"late"})");
    std::string brokenLate = Big(500);
    brokenLate.insert(brokenLate.rfind(']'), R"(,{"package":"x)");
    // Agree needs the reader to fail wherever the decoder does, each time with an error starting
    // "json: ".
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"blank", "  \n"},
        {"open object", "{"},
        {"open list", R"({"apps":[)"},
        {"open entry", R"({"apps":[{"package":"a"})"},
        {"trailing comma in the list", R"({"apps":[{"package":"a"},]})"},
        {"trailing comma in the object", R"({"apps":[],})"},
        {"two values", "{} {}"},
        {"a list", "[]"},
        {"a string", R"("catalogue")"},
        {"apps an object", R"({"apps":{}})"},
        {"an entry a number", R"({"apps":[1]})"},
        {"an entry true", R"({"apps":[true]})"},
        {"a fraction for an integer", R"({"apps":[{"id":1.5}]})"},
        {"an integer out of range", R"({"apps":[{"id":18446744073709551615}]})"},
        {"a float out of range", R"({"apps":[{"app_size":1e40}]})"},
        {"a string for an integer", R"({"apps":[{"package":"a"},{"id":"7"}]})"},
        {"wrong type in a dependency", R"({"apps":[{"depends_apps":[{"id":"x"}]}]})"},
        {"wrong type in a list", R"({"apps":[{"category_ids":[1,"2"]}]})"},
        {"wrong type in a category", R"({"categories":[{"id":"1"}],"apps":[]})"},
        {"origin a number", R"({"origin":5,"apps":[]})"},
        {"bad UTF-8 in a value", "{\"apps\":[{\"package\":\"a\xff\"}]}"},
        {"bad UTF-8 in a key", "{\"apps\":[{\"p\xc3\":\"a\"}]}"},
        {"control character in a string", "{\"apps\":[{\"package\":\"a\x01\"}]}"},
        {"bad escape", R"({"apps":[{"package":"\x"}]})"},
        {"extra bracket", R"({"apps":[{"package":"a"}]]})"},
        {"missing colon", R"({"apps" [] })"},
        {"a bad value late in a large catalogue", late},
        {"broken syntax late in a large catalogue", brokenLate},
    };
    for (const auto& [name, text] : cases)
        Agree(name, text);
}

TEST(CatalogueTest, AMissingCatalogueSaysNoContent) {
    // With the catalogue file removed, the scan is expected to fail with "No content"; empty
    // callbacks are passed because no entry should be reported.
    std::filesystem::remove(paths::Get().appCenterJson);
    auto r = ScanCatalogue({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No content");
}

TEST(RecordReaderTest, ReadsRecordsAsTheDecoderDoes) {
    const model::Schema& schema = model::SchemaOf<ApplicationJson>();
    // FieldIndex maps a key to its position in the ApplicationJson schema, and Text takes that
    // position after a Read.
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
        // Adds kJsonPadding bytes of spare capacity past the text, leaving its size unchanged,
        // before the text goes to the reader.
        padded.reserve(text.size() + model::kJsonPadding);
        Status read = reader.Read(padded);
        ApplicationJson record;
        std::string copy = text;
        Status decoded = model::DecodeBuffer(copy, record);
        // A record is one object: null is no record, though the decoder alone would take it.
        bool decoderTakes = decoded && text != "null";
        // On success, the package and version texts the reader gives must equal what the decoder
        // put in the record.
        ASSERT_EQ(read.has_value(), decoderTakes) << (read ? "" : read.error().text);
        if (read) {
            EXPECT_EQ(reader.Text(package), record.Package);
            EXPECT_EQ(reader.Text(version), record.Version);
        }
    }
}

}  // namespace
}  // namespace qor::service
