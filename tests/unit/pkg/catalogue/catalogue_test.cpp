// The catalogue module: its streaming reader (the queries') against the whole-file decoder
// (install's and update's): for every catalogue, valid or not, both must agree on success, on every
// entry and, where the fault is a value's, on the error's words; the same scanner over a file and
// over a text; the cache file's missing message; the replacement of one entry.
#include "internal/pkg/catalogue/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/pkg/catalogue/mark.h"
#include "internal/pkg/catalogue/scanner.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/paths/paths.h"
#include "tests/support/capture.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::catalogue {
namespace {

// Runs the whole-file decoder over text and hands back the filled cache or the decoder's error. It
// takes a non-const reference, so every caller passes its own copy and keeps the original text for
// comparison.
Result<model::CacheFileStruct> Decode(std::string& text) {
    model::CacheFileStruct cache;
    QOR_TRY(model::DecodeBuffer(text, cache));
    return cache;
}

// Keeps only whether the result succeeded and, if not, its error. This lets results of any value
// type be checked and compared as a plain Status.
template <class T>
Status JustStatus(const Result<T>& r) {
    if (!r)
        return std::unexpected(r.error());
    return {};
}

// Everything one scan reports. Keep sets ok and then either origin or error, never both. The
// vectors run in parallel: index i in each is the i-th entry the reader handed over, nulls
// included.
struct Scanned {
    bool ok = false;
    std::string error, origin;
    std::vector<std::string> packages, names, versions, installed;
    std::vector<model::AppInfoStruct> entries;
};

// The visitor that keeps what it is handed, each entry whole (from its own bytes) as well.
Visitor Keeper(Scanned& s) {
    // The first callable replaces s with an empty Scanned whenever the reader calls it. Nothing
    // kept before that call survives, including ok, origin and error.
    return {[&] { s = Scanned{}; },
            [&](const Entry& e) {
                s.packages.emplace_back(e.Package);
                s.names.emplace_back(e.Name);
                s.versions.emplace_back(e.AppVersion);
                s.installed.emplace_back(e.IsInstalled);
                // Each entry's raw bytes are decoded on their own, apart from the rest of the
                // file. A failure is reported, but a default record is still pushed, so entries
                // stays index-aligned with packages, names, versions and installed.
                auto whole = model::DecodeAs<model::AppInfoStruct>(e.Raw());
                EXPECT_TRUE(whole) << whole.error().text;
                s.entries.push_back(whole.value_or(model::AppInfoStruct{}));
            }};
}

// Records the reader's final verdict. It touches only ok, origin and error and leaves the entry
// vectors as the visitor filled them. Keep runs after the scan returns, so a reset inside the scan
// cannot undo it.
void Keep(Scanned& s, const Result<std::string>& origin) {
    s.ok = origin.has_value();
    if (origin)
        s.origin = *origin;
    else
        s.error = origin.error().text;
}

// The cache file scanned, and the same text scanned from memory: the two must not differ.
Scanned Scan(const std::string& text) {
    // The state directory must exist before the cache file can be written into it.
    std::filesystem::create_directories(paths::Get().stateDir);
    test::WriteFile(paths::Get().appCenterJson, text);
    Scanned s, fromText;
    // The cache-file scan and the in-memory scan each fill their own Scanned. Neither can see the
    // other's entries, so the comparisons below are meaningful.
    Keep(s, catalogue::Scan(Keeper(s)));
    Keep(fromText, ScanText(text, Keeper(fromText)));
    // The two paths must match field for field, including the failure text. So a fault is worded
    // the same whether the bytes came from the file or from memory.
    EXPECT_EQ(s.ok, fromText.ok);
    EXPECT_EQ(s.error, fromText.error);
    EXPECT_EQ(s.origin, fromText.origin);
    EXPECT_EQ(s.packages, fromText.packages);
    EXPECT_EQ(s.entries, fromText.entries);
    return s;
}

// The whole-file decoder's verdict on a text.
Status DecodeWhole(const std::string& text) {
    // The argument is const and Decode needs a modifiable string, so a local copy is decoded.
    std::string copy = text;
    return JustStatus(Decode(copy));
}

// Reads the text both ways and compares.
void Agree(const std::string& name, const std::string& text) {
    // Labels every failure below with the case's name, because all cases share one loop.
    SCOPED_TRACE(name);
    Scanned s = Scan(text);
    std::string copy = text;
    auto whole = Decode(copy);
    // This is an ASSERT and not an EXPECT. If one side succeeded and the other failed, comparing
    // origin and entries below would read a missing value.
    ASSERT_EQ(s.ok, whole.has_value())
        << "reader: " << s.error << "\ndecoder: " << (whole ? "" : whole.error().text);
    // For failures only the common "json: " prefix is checked here. The exact words are checked by
    // the two wording tests, since syntax faults may be worded differently by the two readers.
    if (!s.ok) {
        EXPECT_TRUE(s.error.starts_with("json: ")) << s.error;
        return;
    }
    const model::CacheFileStruct& decoded = *whole;
    EXPECT_EQ(s.origin, decoded.Origin);
    // A missing or null apps list counts as no entries. For example, the "null catalogue" and
    // "empty object" cases must give the reader zero entries too.
    const auto apps = decoded.Apps.value_or(std::vector<model::AppInfoStruct>{});
    // Asserted, so the loop below cannot index past the end of the reader's vectors.
    ASSERT_EQ(s.entries.size(), apps.size());
    for (size_t i = 0; i < apps.size(); ++i) {
        EXPECT_EQ(s.packages[i], apps[i].Package) << i;
        EXPECT_EQ(s.names[i], apps[i].Name) << i;
        EXPECT_EQ(s.versions[i], apps[i].AppVersion) << i;
        EXPECT_EQ(s.installed[i], apps[i].IsInstalled) << i;
        EXPECT_EQ(s.entries[i], apps[i]) << i;
    }
}

// A fixture catalogue with the given number of apps, with the fixture's Chinese text turned on.
// Larger counts give longer texts, which the cases use to get past the reader's buffers.
std::string Big(size_t apps) {
    test::CatalogueSpec wanted;
    wanted.apps = apps;
    wanted.chinese = true;
    return test::MakeCatalogueJson(wanted);
}

TEST(CatalogueTest, ValidCataloguesReadAsTheDecoderReadsThem) {
    // One entry holding 20 dependency objects, followed by a second entry. The reader must find
    // the end of "many" past all the nested braces. For example, i = 0 adds
    // {"package":"d0","app_version":"1"} and i = 1 adds ,{"package":"d1",...}.
    std::string deps = R"({"apps":[{"package":"many","depends_apps":[)";
    for (int i = 0; i < 20; ++i)
        deps +=
            std::string(i ? "," : "") + R"({"package":"d)" + std::to_string(i) + R"(","app_version":"1"})";
    deps += R"(]},{"package":"after"}]})";
    // A 300000-byte description inside the first entry, with a small entry after it. The reader
    // must carry one entry across many reads and still see the next one.
    const std::string huge = R"({"apps":[{"package":"huge","description":")" + std::string(300000, 'x') +
                             R"("},{"package":"next"}]})";
    // Each case must be accepted by both readers with identical results. The cases include
    // repeated keys, where the later value counts; a second apps list; apps followed by null; and
    // case-folded key names.
    const std::pair<const char*, std::string> cases[] = {
        {"fixture catalogue across many buffers", Big(3000)},
        {"a catalogue large enough to be read in large blocks", Big(8000)},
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
    // Agree checks both the success verdict and every entry for each case.
    for (const auto& [name, text] : cases)
        Agree(name, text);
}

TEST(CatalogueTest, InvalidCataloguesFailAsTheDecoderFails) {
    // rfind(']') lands on the bracket that closes apps, since the wording test expects the same
    // insertion at "apps[300]". So the inserted entry comes after every fixture entry. Its id is a
    // string: the syntax is valid, the type is wrong.
    std::string late = Big(500);
    late.insert(late.rfind(']'), R"(,{"id":"late"})");
    std::string brokenLate = Big(500);
    // The inserted entry's string is never closed, so the syntax fault sits near the end of a
    // large text.
    brokenLate.insert(brokenLate.rfind(']'), R"(,{"package":"x)");
    // Every case must fail in both readers. Agree checks only the verdict and the "json: " prefix;
    // the exact words are checked further down.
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
    // The same Agree as for valid catalogues, now on its failure branch.
    for (const auto& [name, text] : cases)
        Agree(name, text);
}

// Where the fault is a value's, the streaming reader and the whole-file decoder say the same words.
TEST(CatalogueTest, ValueFaultsAreWordedAlikeBothWays) {
    // Big(300) puts fixture entries at apps[0] through apps[299]. The inserted entry is therefore
    // reported as apps[300], as the last case below expects.
    std::string late = Big(300);
    late.insert(late.rfind(']'), R"(,{"id":"late"})");
    // The path names the key as written, so "Apps" and "ID" keep their capitals. A number's value
    // is shown as parsed: 12.50 becomes 12.5 and 1e40 becomes 1e+40. Only the first fault in the
    // text is told, so "gui" is reported before "id", and "origin" before a bad app.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "json: CacheFileStruct: expected an object, got an array"},
        {R"("catalogue")", "json: CacheFileStruct: expected an object, got a string"},
        {"12.50", "json: CacheFileStruct: expected an object, got 12.5"},
        {R"({"apps":{}})", R"(json: "apps" of CacheFileStruct: expected an array, got an object)"},
        {R"({"Apps":true})", R"(json: "Apps" of CacheFileStruct: expected an array, got true)"},
        {R"({"apps":[1]})", R"(json: "apps[0]" of CacheFileStruct: expected an object, got 1)"},
        {R"({"apps":[null,[]]})", R"(json: "apps[1]" of CacheFileStruct: expected an object, got an array)"},
        {R"({"apps":[{"id":1.5}]})",
         R"(json: "apps[0].id" of CacheFileStruct: expected an integer, got 1.5)"},
        {R"({"apps":[{"id":18446744073709551615}]})",
         R"(json: "apps[0].id" of CacheFileStruct: 18446744073709551615 is out of range for a 64-bit integer)"},
        {R"({"apps":[{"app_size":1e40}]})",
         R"(json: "apps[0].app_size" of CacheFileStruct: 1e+40 is out of range for a 32-bit float)"},
        {R"({"apps":[{"package":"a"},{"ID":"7"}]})",
         R"(json: "apps[1].ID" of CacheFileStruct: expected an integer, got a string)"},
        {R"({"apps":[{"depends_apps":[null,{"id":"x"}]}]})",
         R"(json: "apps[0].depends_apps[1].id" of CacheFileStruct: expected an integer, got a string)"},
        {R"({"apps":[{"category_ids":[1,false]}]})",
         R"(json: "apps[0].category_ids[1]" of CacheFileStruct: expected an integer, got false)"},
        {R"({"apps":[{"gui":"yes","id":"x"}]})",
         R"(json: "apps[0].gui" of CacheFileStruct: expected true or false, got a string)"},
        {R"({"categories":[{"id":"1"}],"apps":[]})",
         R"(json: "categories[0].id" of CacheFileStruct: expected an integer, got a string)"},
        {R"({"origin":5,"apps":[{"id":"x"}]})",
         R"(json: "origin" of CacheFileStruct: expected a string, got 5)"},
        {R"({"origin":null,"apps":[{"package":null,"depends_apps":{}}]})",
         R"(json: "apps[0].depends_apps" of CacheFileStruct: expected an array, got an object)"},
        {late, R"(json: "apps[300].id" of CacheFileStruct: expected an integer, got a string)"},
        // Numbers no 64-bit integer or double holds are values too, and told as they are written.
        {R"({"apps":[{"id":1e999}]})",
         R"(json: "apps[0].id" of CacheFileStruct: expected an integer, got 1e999)"},
        {R"({"apps":[{"package":"a","downloads":123456789012345678901234567890}]})",
         R"(json: "apps[0].downloads" of CacheFileStruct: 123456789012345678901234567890 is out of range for )"
         "a 64-bit integer"},
        {R"({"apps":[{"app_size":-1E+400}]})",
         R"(json: "apps[0].app_size" of CacheFileStruct: -1E+400 is out of range for a 32-bit float)"},
        {R"({"origin":18446744073709551616})",
         R"(json: "origin" of CacheFileStruct: expected a string, got 18446744073709551616)"},
    };
    // Both readers must fail, and both must give exactly the expected sentence.
    for (const auto& [text, error] : cases) {
        // The trace shows at most 80 characters, since the late case is a whole fixture catalogue.
        SCOPED_TRACE(text.substr(0, 80));
        Scanned s = Scan(text);
        Status whole = DecodeWhole(text);
        // Asserted first, because error() below may only be read from a failed result.
        ASSERT_FALSE(s.ok);
        ASSERT_FALSE(whole);
        EXPECT_EQ(s.error, error);
        EXPECT_EQ(whole.error().text, error);
    }
}

// Where the fault is the text's, each reader keeps its own words: the streaming reader gives the
// parser a part of the text at a time, the decoder the whole of it, and the parser says what it met.
TEST(CatalogueTest, SyntaxFaultsAreWordedByWhatEachReaderParsed) {
    // The reader's end-of-input sentence. The streaming reader reports it for unclosed texts,
    // where the decoder, given the whole text at once, reports a structure fault.
    const std::string kEnd = "json: unexpected end of JSON input";
    const std::string kStructure =
        "json: The JSON document has an improper structure: missing or superfluous commas, braces, missing "
        "keys, etc.";
    const std::string kNumber = "json: Problem while parsing a number";
    std::string brokenLate = Big(300);
    brokenLate.insert(brokenLate.rfind(']'), R"(,{"package":"x)");
    struct Case {
        std::string text, scanned, decoded;
    };
    // Texts cut short split the two readers. For example, "{" gives kEnd from the reader but
    // kStructure from the decoder, and brokenLate gives kEnd against the unclosed-string sentence.
    // Faults inside a complete token are worded the same by both.
    const Case cases[] = {
        {"", kEnd, kEnd},
        {" \n", kEnd, kEnd},
        {"{", kEnd, kStructure},
        {R"({"apps":[)", kEnd, kStructure},
        {R"({"apps":[{"package":"a"})", kEnd, kStructure},
        {R"({"apps":[{"package":"a"},]})", kStructure, kStructure},
        {R"({"apps":[],})", kStructure, kStructure},
        {"{} {}", kStructure, kStructure},
        {R"({"apps" [] })", kStructure, kStructure},
        {"{\"apps\":[{\"package\":\"a\xff\"}]}", "json: The input is not valid UTF-8",
         "json: The input is not valid UTF-8"},
        {"{\"apps\":[{\"package\":\"a\x01\"}]}",
         "json: Within strings, some characters must be escaped, we found unescaped characters",
         "json: Within strings, some characters must be escaped, we found unescaped characters"},
        {R"({"apps":[{"package":"\x"}]})", "json: Problem while parsing a string",
         "json: Problem while parsing a string"},
        {brokenLate, kEnd, "json: A string is opened, but never closed."},
        {R"({"apps":[{"id":01}]})", kNumber, kNumber},
    };
    // Each case fixes both sentences, so a change in how text is fed to the parser shows up here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        Scanned s = Scan(c.text);
        Status whole = DecodeWhole(c.text);
        ASSERT_FALSE(s.ok);
        ASSERT_FALSE(whole);
        EXPECT_EQ(s.error, c.scanned);
        EXPECT_EQ(whole.error().text, c.decoded);
    }
}

// Every entry's own bytes, whether it was parsed alone or with others.
TEST(CatalogueTest, EntriesComeWithTheirOwnBytes) {
    // Five entry shapes in turn by i % 5: null; a spaced object with braces and brackets inside a
    // string; nested dependencies; an empty object; and a description of i * 50 bytes. The largest
    // is i = 399, with 19950 x's.
    std::vector<std::string> entries;
    for (int i = 0; i < 400; ++i) {
        std::string n = std::to_string(i);
        switch (i % 5) {
            case 0:
                entries.push_back("null");
                break;
            case 1:
                entries.push_back(R"({ "package" : "p)" + n + R"(", "name":"x},{]\"" })");
                break;
            case 2:
                entries.push_back(R"({"package":"p)" + n + R"(","depends_apps":[{"package":"d"},null]})");
                break;
            case 3:
                entries.push_back("{}");
                break;
            default:
                entries.push_back(R"({"package":"p)" + n + R"(","description":")" + std::string(i * 50, 'x') +
                                  "\"}");
        }
    }
    // Separators vary so Raw must exclude them. When i is a multiple of 7 (7, 14, ...) the
    // separator is a bare ",", otherwise " ,\n". The first entry has none, and the list ends with
    // "\n]}".
    std::string text = "{\"apps\" : [ ";
    for (size_t i = 0; i < entries.size(); ++i)
        text += (i ? (i % 7 ? " ,\n" : ",") : "") + entries[i];
    text += "\n]}";
    std::filesystem::create_directories(paths::Get().stateDir);
    test::WriteFile(paths::Get().appCenterJson, text);
    // Both the file scan and the text scan must return each entry's bytes exactly as written, with
    // no surrounding blanks or commas, and nulls as "null".
    for (bool fromFile : {true, false}) {
        std::vector<std::string> raws;
        // An empty first callable: only the entries are kept.
        Visitor keep{{}, [&](const Entry& e) { raws.emplace_back(e.Raw()); }};
        auto origin = fromFile ? catalogue::Scan(keep) : ScanText(text, keep);
        ASSERT_TRUE(origin) << origin.error().text;
        EXPECT_EQ(raws, entries) << fromFile;
    }
    // Asked for one entry only, or for every other one.
    for (size_t wanted : {size_t{0}, size_t{2}, size_t{37}, entries.size() - 1}) {
        size_t i = 0;
        std::string raw;
        ASSERT_TRUE(ScanText(text, {{}, [&](const Entry& e) {
                                        if (i++ == wanted)
                                            raw = e.Raw();
                                    }}));
        EXPECT_EQ(raw, entries[wanted]);
    }
}

TEST(CatalogueTest, FindDecodesTheLaterEntryOfAPackage) {
    struct Case {
        std::string text, package;
        std::optional<std::string> name;  // nullopt: no entry
    };
    // A package listed twice gives its later entry. A second apps list, or a later apps null,
    // drops the first list's entries. "PACKAGE" matches "package" regardless of case. An empty or
    // null catalogue yields no entry, without an error.
    const Case cases[] = {
        {R"({"apps":[{"package":"a","name":"first"},{"package":"b"},{"package":"a","name":"second"}]})", "a",
         "second"},
        {R"({"apps":[{"package":"a","name":"old"}],"apps":[{"package":"b"}]})", "a", std::nullopt},
        {R"({"apps":[{"package":"a","name":"kept"}],"apps":null})", "a", std::nullopt},  // null empties
        {R"({"apps":[{"PACKAGE":"a","Name":"folded"}]})", "a", "folded"},
        {R"({"apps":[]})", "a", std::nullopt},
        {"null", "a", std::nullopt},
    };
    // Created once here, since every case below writes the same cache file.
    std::filesystem::create_directories(paths::Get().stateDir);
    for (const Case& c : cases) {
        test::WriteFile(paths::Get().appCenterJson, c.text);
        // The outer result fails only if the file cannot be read. The inner optional is empty when
        // no entry has the package.
        auto found = Find(c.package);
        // Every case here is a readable catalogue, so Find must succeed even when the package is
        // absent.
        ASSERT_TRUE(found) << c.text << ": " << found.error().text;
        ASSERT_EQ(found->has_value(), c.name.has_value()) << c.text;
        if (c.name) {
            EXPECT_EQ((*found)->Name, *c.name) << c.text;
        }
    }
    // The package comes before the bad entry, yet Find still fails, with the decoder's words. The
    // whole file is judged, not just up to the match.
    test::WriteFile(paths::Get().appCenterJson, R"({"apps":[{"package":"a"},{"id":"x"}]})");
    auto bad = Find("a");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text,
              R"(json: "apps[1].id" of CacheFileStruct: expected an integer, got a string)");
}

// What the whole-file decoder makes of a catalogue with the server's record in place of the first
// entry with its id, written back: the rewrite's yardstick.
std::string Rewritten(const std::string& text, model::AppInfoStruct info) {
    // The expected file after ReplaceEntry. The text is decoded whole, the first entry whose Id
    // matches is replaced by info with its AppUrl cleared, and the result is encoded plus a
    // trailing newline.
    std::string copy = text;
    auto whole = Decode(copy);
    EXPECT_TRUE(whole) << whole.error().text;
    model::CacheFileStruct cache = whole.value_or(model::CacheFileStruct{});
    info.AppUrl.clear();
    for (auto& app : *cache.Apps) {
        // break keeps later entries with the same id. In "varied entries",
        // {"ID":2,"Package":"b",...} is replaced and {"id":2,"package":"same id, later"} stays as
        // it was.
        if (app.Id == info.Id) {
            app = info;
            break;
        }
    }
    return model::Encode(cache) + "\n";
}

// Writes text as the cache file and lists package from it, which is what ReplaceEntry needs as its
// input.
Result<Listing> ListOf(const std::string& text, std::string_view package) {
    std::filesystem::create_directories(paths::Get().stateDir);
    test::WriteFile(paths::Get().appCenterJson, text);
    return List(package);
}

// Sorted, so the comparison does not depend on the order the directory lists its files in.
std::vector<std::string> StateDirNames() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(paths::Get().stateDir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CatalogueTest, ReplaceEntryWritesTheWholeCatalogueAsTheDecoderReadsIt) {
    // The center's record for id 2. Its AppUrl is set so the test can check that the written entry
    // leaves it out.
    model::AppInfoStruct server = test::MakeApp(2, "b", "2.0");
    server.AppUrl = "https://c/b.deb";
    // A first apps list longer than what is written at a time, which the later one replaces.
    std::string earlier = Big(600);
    earlier = earlier.substr(earlier.find("\"apps\""));
    earlier = earlier.substr(0, earlier.rfind(']') + 1);
    // Categories that run past the reader's first buffer, and are read into another part of it.
    std::string categories = R"("categories":[)";
    for (int i = 0; i < 1500; ++i)
        categories += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"name":"category )" +
                      std::to_string(i) + "\"}";
    categories += "]";
    // Every form must come out byte-equal to the decoder's reading with entry 2 replaced. The
    // forms include one with values the parser refuses under unknown keys, which the rewrite must
    // still handle as the decoder does.
    const std::pair<const char*, std::string> cases[] = {
        {"fixture catalogue", Big(1500)},
        {"varied entries",
         " { \"categories\" : [ {\"name\":\"C \\u00e9\",\"id\":2,\"EN_NAME\":\"c<&>\"}, null ],\n"
         R"("Apps":[{"package":"u","name":"名 \ud83d\ude00","description":"t\tn\nq\" b\\ s\/ \u0001 \u2028","app_size":1.5e2,"downloads":-0,"id":7,"category_ids":[3,null,1],"zz":{"a":[1,{"}":"]"}]}},)"
         R"(null,{"ID":2,"Package":"b","app_url":"x","depends_apps":[null,{"package":"d","app_size":0.1}]},)"
         R"({"id":2,"package":"same id, later"},{"app_size":16777217,"downloads":9007199254740993,"package":"p","package":"q"},{}],)"
         R"("origin":null,"origin":"https://c"})"
         "\n"},
        {"apps twice", "{" + earlier + R"(,"origin":"o","apps":null,"apps":[{"id":2,"package":"b"}]})"},
        {"no categories, no origin", R"({"apps":[{"id":2}]})"},
        {"values the parser refuses under keys no record has",
         R"({"origin":"o","served":1e400,"categories":[{"id":1,"x":-1E+999}],"apps":[{"id":1,"x":"\ud800"},)"
         R"({"id":2,"package":"b","installs":123456789012345678901234567890,"depends_apps":[{"x":[[[1e999]]]}]},)"
         R"({"package":"\udc00c","category_ids":[1],"category_ids":null}]})"},
        {"categories longer than a buffer", R"({"origin":"o","description":")" + std::string(9000, 'x') +
                                                "\"," + categories + R"(,"apps":[{"id":2,"package":"b"}]})"},
    };
    std::filesystem::create_directories(paths::Get().stateDir);
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // List runs first, because ReplaceEntry works from its Listing.
        auto listing = ListOf(text, "b");
        ASSERT_TRUE(listing) << listing.error().text;
        ::chmod(paths::Get().appCenterJson.c_str(), 0640);
        ASSERT_TRUE(ReplaceEntry(*listing, server));
        EXPECT_EQ(test::ReadFile(paths::Get().appCenterJson), Rewritten(text, server));
        struct stat st {};
        ASSERT_EQ(::stat(paths::Get().appCenterJson.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // Nothing left behind but the catalogue and its mark (kept by root only).
        EXPECT_EQ(StateDirNames(), (std::vector<std::string>{"appcenter.json", "appcenter.mark"}));
    }
}

TEST(CatalogueTest, ReplaceEntryWithoutThatIdWritesNothing) {
    // No entry has id 2, the id of the record passed below.
    const std::string text = R"({"origin":"https://c","apps":[{"id":1,"package":"a"},{"id":3}]})";
    auto listing = ListOf(text, "a");
    ASSERT_TRUE(listing) << listing.error().text;
    EXPECT_TRUE(listing->listed);
    EXPECT_EQ(listing->origin, "https://c");
    // The mark is removed first, so the check below also shows that ReplaceEntry created no new
    // mark.
    std::filesystem::remove(paths::Get().catalogueMark);
    // Succeeds even though nothing matched. The file stays byte-identical and no other file
    // appears.
    ASSERT_TRUE(ReplaceEntry(*listing, test::MakeApp(2, "b", "2.0")));
    EXPECT_EQ(test::ReadFile(paths::Get().appCenterJson), text);
    EXPECT_EQ(StateDirNames(), std::vector<std::string>{"appcenter.json"});
}

TEST(CatalogueTest, ListSaysWhetherThePackageIsListedAndKeepsTheCategories) {
    // categories appears three times and apps twice. The later apps list, [{"PACKAGE":"b"},null],
    // is the one in force, and the last categories value is null.
    const std::string text =
        R"({"categories":[{"id":1}],"apps":[{"package":"a"}],"origin":"o","categories":[{"id":2,"name":"n"},null],)"
        R"("categories":null,"apps":[{"PACKAGE":"b"},null]})";
    auto b = ListOf(text, "b");
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_TRUE(b->listed);
    EXPECT_EQ(b->origin, "o");
    std::string copy = text;
    // The categories List keeps must equal the decoder's reading of the repeated keys.
    EXPECT_EQ(b->categories, Decode(copy)->Categories);
    auto a = ListOf(text, "a");
    ASSERT_TRUE(a);
    // "a" was only in the first apps list.
    EXPECT_FALSE(a->listed);  // in the list a later one replaced
}

// The install reads the catalogue with the streaming reader, but a catalogue it refuses is told in
// the whole-file decoder's words, as before.
TEST(CatalogueTest, ListRefusesWithTheDecodersWords) {
    std::string brokenLate = Big(300);
    brokenLate.insert(brokenLate.rfind(']'), R"(,{"package":"x)");
    // These mix syntax faults and value faults. For "{", the streaming reader's own words would be
    // kEnd, yet List must answer with the decoder's structure sentence.
    for (const std::string& text : {std::string("{"), std::string(R"({"apps":[{"package":"a"})"),
                                    std::string(R"({"apps":[{"id":1e999}]})"),
                                    std::string(R"({"apps":[{"id":"x"}]})"), std::string("[]"), brokenLate}) {
        SCOPED_TRACE(text.substr(0, 60));
        auto listing = ListOf(text, "a");
        ASSERT_FALSE(listing);
        Status whole = DecodeWhole(text);
        ASSERT_FALSE(whole);
        // List's error must be the decoder's, word for word, whatever the streaming reader said.
        EXPECT_EQ(listing.error().text, whole.error().text);
    }
    // With no cache file, List fails with "No content" and prints the repository message to
    // stdout.
    std::filesystem::remove(paths::Get().appCenterJson);
    test::StdoutCapture cap;
    auto missing = List("a");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "No content");
    EXPECT_NE(cap.Take().find("Could not resolve package lists"), std::string::npos);
}

// The catalogue a text is put in place as: the whole-file decoder's reading, in the writer's form.
std::string WritersForm(const std::string& text) {
    std::string copy = text;
    auto whole = Decode(copy);
    EXPECT_TRUE(whole) << whole.error().text;
    return model::Encode(whole.value_or(model::CacheFileStruct{})) + "\n";
}

// Encodes an entry so two optional records can be compared as text, with "none" when there is no
// entry.
std::string Shown(const std::optional<model::AppInfoStruct>& entry) {
    return entry ? model::Encode(*entry) : "none";
}

// Writes text to a staged file in the state directory and places it with a first step that always
// succeeds. The staged file is then removed whatever Place returned.
Status PlaceText(const std::string& text) {
    std::filesystem::create_directories(paths::Get().stateDir);
    const std::string staged = paths::Get().stateDir + "/staged.json";
    test::WriteFile(staged, text);
    auto placed = Place(staged, [] { return Status{}; });
    std::filesystem::remove(staged);
    return placed;
}

// One row per entry as package|installed|version. Rows must succeed, or the test fails.
std::vector<std::string> TableOf() {
    std::vector<std::string> rows;
    EXPECT_TRUE(Rows([&](const Row& r) {
        rows.push_back(std::string(r.package) + "|" + std::string(r.installed) + "|" +
                       std::string(r.version));
    }));
    return rows;
}

// Four apps, not in package order: ids 7, 2, 9 and 4. Two share package "b", and one package holds
// a quote and a non-ASCII letter. Only the last, "a", is marked installed, as "0.0".
model::CacheFileStruct Sample() {
    model::CacheFileStruct cache;
    cache.Origin = "https://c";
    cache.Categories.emplace().push_back({1, "c", "C"});
    cache.Apps = std::vector{test::MakeApp(7, "b", "1.0"), test::MakeApp(2, "a\"\u00e9", "2.0"),
                             test::MakeApp(9, "b", "3.0"), test::MakeApp(4, "a", "0.1")};
    (*cache.Apps)[3].IsInstalled = "0.0";
    return cache;
}

// Whatever form a center writes its catalogue in, it is put in place in the writer's form, and
// every look-up of the index finds what a scan of the text finds.
TEST(CatalogueTest, PlacingPutsEveryFormInTheWritersFormAndIndexesIt) {
    const model::CacheFileStruct cache = Sample();
    const std::string text = model::Encode(cache);
    // 8000 more apps whose packages repeat, since i % 3000 gives p5 for i = 5, 3005 and 6005. Find
    // must then pick among repeated packages in a large text.
    auto big = cache;
    for (int i = 0; i < 8000; ++i)
        big.Apps->push_back(test::MakeApp(100 + i, "p" + std::to_string(i % 3000), "1." + std::to_string(i)));
    // The first app's encoding, and where it starts in text. The forms below splice changes in at
    // that point.
    const std::string entry = model::Encode((*cache.Apps)[0]);
    const size_t at = text.find(entry);
    const std::pair<const char*, std::string> forms[] = {
        {"the writer's form", text},
        {"the writer's form, a line end and blanks after it", text + " \r\n\t"},
        {"large: read in many blocks", model::Encode(big)},
        {"spaces after separators",
         R"({"origin": "https://c", "categories": [{"id": 1, "name": "c", "en_name": "C"}], )"
         R"("apps": [{"id": 7, "package": "b", "extra": {"x": [1, 2]}}, {"package": "a", "id": 2}]})"},
        {"another key order, unknown keys, keys in capitals",
         text.substr(0, at) + R"({"Package":"b","x":null,"ID":7})" + text.substr(at + entry.size())},
        {"a null entry", text.substr(0, at) + "null," + text.substr(at)},
        {"the origin and categories after the apps",
         R"({"apps":[{"id":1,"package":"z"}],"categories":[{"id":3}],"origin":"https://late"})"},
        {"the origin twice",
         R"({"origin":"https://a","apps":[{"id":1,"package":"z"}],"origin":"https://b"})"},
        {"apps twice", text.substr(0, text.size() - 1) + R"(,"apps":[{"id":1,"package":"only"}]})"},
        {"no apps", R"({"origin":"https://c"})"},
        {"apps null", R"({"origin":"https://c","apps":[{"id":1}],"apps":null})"},
        {"apps empty", R"({"origin":"https://c","apps":[]})"},
    };
    // Each form is placed, then checked against the writer's form and against a scan with the
    // index out of use.
    for (const auto& [name, form] : forms) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(PlaceText(form));
        const std::string placed = test::ReadFile(paths::Get().appCenterJson);
        // Whatever the form, the placed file is the decoder's reading re-encoded.
        EXPECT_EQ(placed, WritersForm(form));
        // A null list has no entries to index: such a catalogue is read whole.
        EXPECT_EQ(Indexed(), placed.find("\"apps\":null") == std::string::npos);
        // The index answers as a scan of the unmarked text does.
        std::string copy = form;
        const auto decoded = *Decode(copy);
        const std::vector<std::string> indexedRows = TableOf();
        // Some packages, from both ends: every look-up of an unmarked file reads it whole.
        std::vector<std::string> asked;
        const auto apps = decoded.Apps.value_or(std::vector<model::AppInfoStruct>{});
        // The first 8 and the last 8 entries, or all of them when there are fewer than 16.
        for (size_t i = 0; i < apps.size(); ++i) {
            if (i < 8 || i + 8 >= apps.size())
                asked.push_back(apps[i].Package);
        }
        std::vector<std::optional<model::AppInfoStruct>> indexed;
        for (const std::string& package : asked)
            indexed.push_back(*Find(package));
        const auto listing = List("b");
        ASSERT_TRUE(listing);
        // Removing the mark puts the index out of use. The rows, look-ups and listing below are
        // then answered by scanning, and must equal what the index gave.
        std::filesystem::remove(paths::Get().catalogueMark);
        EXPECT_FALSE(Indexed());
        EXPECT_EQ(indexedRows, TableOf());
        for (size_t k = 0; k < asked.size(); ++k)
            EXPECT_EQ(Shown(indexed[k]), Shown(*Find(asked[k]))) << asked[k];
        EXPECT_EQ(Shown(*Find("nowhere")), "none");
        const auto scanned = List("b");
        EXPECT_EQ(listing->origin, scanned->origin);
        EXPECT_EQ(listing->listed, scanned->listed);
        EXPECT_EQ(model::Encode(listing->categories), model::Encode(scanned->categories));
    }
    // Rows in package order, equal packages in catalogue order.
    ASSERT_TRUE(PlaceText(text));
    EXPECT_EQ(TableOf(), (std::vector<std::string>{"a|0.0|0.1", "a\"\u00e9||2.0", "b||1.0", "b||3.0"}));

    // A refused text changes nothing, and says why in the whole-file decoder's words.
    const std::string before = test::ReadFile(paths::Get().appCenterJson);
    // The first text lacks its closing brace, a syntax fault. The second holds a string id, a
    // value fault.
    for (const std::string& bad :
         {text.substr(0, text.size() - 1), std::string(R"({"apps":[{"id":"x"}]})")}) {
        auto refused = PlaceText(bad);
        ASSERT_FALSE(refused);
        std::string copy = bad;
        EXPECT_EQ(refused.error().text, Decode(copy).error().text);
        EXPECT_EQ(test::ReadFile(paths::Get().appCenterJson), before);
        // The old mark is kept along with the old file.
        EXPECT_TRUE(Indexed());
    }
    // What must come first (update's clearing) fails the placing, and leaves the old catalogue.
    test::WriteFile(paths::Get().stateDir + "/staged.json", model::Encode(big));
    // The first step fails. Place returns that step's error unchanged and leaves the old catalogue
    // and mark in place. The staged file is still there, so the test removes it.
    auto stopped = Place(paths::Get().stateDir + "/staged.json", [] { return Fail("not now"); });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "not now");
    EXPECT_EQ(test::ReadFile(paths::Get().appCenterJson), before);
    EXPECT_EQ(StateDirNames(), (std::vector<std::string>{"appcenter.json", "appcenter.mark", "staged.json"}));
    std::filesystem::remove(paths::Get().stateDir + "/staged.json");
}

// Update's placing, the install's rewrite of an unmarked catalogue and its copy of a placed one
// write the same catalogue and the same mark.
TEST(CatalogueTest, EveryPlacingPathWritesTheSameBytes) {
    // Sample plus 3000 more apps, so the rewrite spans many writes.
    auto cache = Sample();
    for (int i = 0; i < 3000; ++i)
        cache.Apps->push_back(test::MakeApp(100 + i, "p" + std::to_string(i), "1.0"));
    // Id 9 is Sample's third entry, index 2 (ids 7, 2, 9, 4). That is the entry this record
    // replaces, with a new package name and a longer description.
    model::AppInfoStruct server = test::MakeApp(9, "a-renamed", "10.0.1");
    server.Description = "longer than it was, and then some";
    server.AppUrl = "https://c/a.deb";
    // The catalogue every path must produce: index 2 replaced, without the AppUrl.
    auto after = cache;
    (*after.Apps)[2] = server;
    (*after.Apps)[2].AppUrl.clear();
    // Compares marks from their first newline onward, so their first lines are left out of the
    // comparison.
    auto body = [](const std::string& mark) { return mark.substr(mark.find('\n')); };

    // Update's path: the expected catalogue placed directly gives the reference bytes and mark.
    ASSERT_TRUE(PlaceText(model::Encode(after)));
    const std::string placed = test::ReadFile(paths::Get().appCenterJson);
    const std::string placedMark = test::ReadFile(paths::Get().catalogueMark);

    // The long way: an unmarked catalogue in another form, rewritten entry by entry.
    std::string spaced = model::Encode(cache);
    // A space after each `":`. The search resumes at k + 3, just past the inserted space. For
    // example, `{"id":7` becomes `{"id": 7`.
    for (size_t k = 0; (k = spaced.find("\":", k)) != std::string::npos; k += 3)
        spaced.insert(k + 2, " ");
    auto listing = ListOf(spaced, "a-renamed");
    ASSERT_TRUE(listing);
    ASSERT_TRUE(ReplaceEntry(*listing, server));
    // Rewriting the spaced form entry by entry must give exactly the placed bytes.
    EXPECT_EQ(test::ReadFile(paths::Get().appCenterJson), placed);
    EXPECT_EQ(body(test::ReadFile(paths::Get().catalogueMark)), body(placedMark));

    // The short way: a placed catalogue copied around the one entry.
    ASSERT_TRUE(PlaceText(model::Encode(cache)));
    listing = List("a-renamed");
    ASSERT_TRUE(listing);
    ASSERT_TRUE(ReplaceEntry(*listing, server));
    EXPECT_EQ(test::ReadFile(paths::Get().appCenterJson), placed);
    EXPECT_EQ(body(test::ReadFile(paths::Get().catalogueMark)), body(placedMark));
    EXPECT_TRUE(Indexed());
    // The index answers with the new record right after the rewrite.
    EXPECT_EQ(Find("a-renamed")->value().Description, server.Description);

    // The center's record as the entry already is: nothing is written, not even the mark.
    struct stat was {
    }, now{};
    // The inode is recorded, so a file written afresh and moved into place would show up as a
    // change.
    ASSERT_EQ(::stat(paths::Get().appCenterJson.c_str(), &was), 0);
    const std::string markBefore = test::ReadFile(paths::Get().catalogueMark);
    // The record already in the catalogue is passed again.
    ASSERT_TRUE(ReplaceEntry(*List("a-renamed"), server));
    ASSERT_EQ(::stat(paths::Get().appCenterJson.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(test::ReadFile(paths::Get().catalogueMark), markBefore);
    EXPECT_TRUE(Indexed());
}

// The bytes the writer makes of an entry are part of the mark's format: a change to the model's
// fields, their order or the JSON writer must come with a new kMarkVersion (and a new line here).
TEST(CatalogueTest, AnEntrysEncodingIsPinnedToTheMarkVersion) {
    // A record that uses escapes, a line separator, a float, a bool, a list of integers and one
    // default dependency. Its encoding exercises each of these in the writer.
    model::AppInfoStruct app = test::MakeApp(12, "p", "1.2");
    app.Name = "名\"\\\n\u2028";
    app.CategoryIds = std::vector<int64_t>{3, 1};
    app.AppSize = 1.5f;
    app.GUI = true;
    app.DependsApps.emplace().push_back({});
    // Keyed by mark version. Only version 3 is pinned, so any other kMarkVersion fails the assert
    // below.
    const std::map<int, std::string> pinned = {
        {3,
         R"({"id":12,"package":"p","name":"名\"\\\n\u2028","en_name":"p","description":"The p application.",)"
         R"("icon":"https://pkgcenter.test/icons/p.png","category_ids":[3,1],"author":"Qorvix Team",)"
         R"("install_tip":"Restart the session after installing.","en_install_tip":"Restart the session after )"
         R"(installing.","en_description":"The p application.","downloads":112,"gui":true,"desktop_default":false,)"
         R"("update_time":"2024-05-01 12:00:00","app_version":"1.2","minimum_qorvix_version":"2.0.0.0",)"
         R"("app_size":1.5,"install_interact":false,"run_as_root":false,"platform":"any-any-any",)"
         R"("is_installed":"","depends_apps":[{"id":0,"package":"","name":"","en_name":"","icon":"",)"
         R"("app_version_id":0,"app_version":"","app_url":"","app_size":0,"compare":""}]})"},
    };
    // The failure message prints the current encoding, ready to be pinned under the new version.
    ASSERT_TRUE(pinned.contains(kMarkVersion))
        << "a new kMarkVersion needs its pinned encoding: " << model::Encode(app);
    EXPECT_EQ(model::Encode(app), pinned.at(kMarkVersion));
}

TEST(CatalogueTest, LoadReadsTheWholeCache) {
    // With no cache file, Load fails with "No content" and prints the two-line hint to stdout.
    std::filesystem::remove(paths::Get().appCenterJson);
    {
        test::StdoutCapture cap;
        auto c = Load();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().text, "No content");
        EXPECT_EQ(cap.Take(),
                  "Could not resolve package lists, please check your package repositories. \n"
                  "You can also use the qor-pkg update command to update the package list.\n");
    }
    struct Case {
        std::string content;
        bool ok;
        size_t apps;
    };
    // A null apps and a missing apps both load as zero apps. A bad value and a truncated text both
    // fail.
    const Case cases[] = {
        {R"({"origin":"https://c","apps":[{"package":"a"},{"package":"b"}]})", true, 2},
        {R"({"origin":"https://c","apps":null})", true, 0},
        {R"({"origin":"https://c"})", true, 0},
        {R"({"origin":"https://c","apps":[{"id":"x"}]})", false, 0},
        {R"({"origin":"https://c",)", false, 0},
    };
    for (const Case& c : cases) {
        test::WriteFile(paths::Get().appCenterJson, c.content);
        test::StdoutCapture cap;
        auto cache = Load();
        EXPECT_EQ(cap.Take(), "") << c.content;  // failures here are the caller's to report
        // Each case is checked for whether Load succeeded; the origin and app count are checked
        // only for those that did.
        ASSERT_EQ(static_cast<bool>(cache), c.ok) << c.content;
        if (!cache)
            continue;
        EXPECT_EQ(cache->Origin, "https://c");
        // Apps is optional; absent counts as zero entries.
        EXPECT_EQ(cache->Apps.value_or(std::vector<model::AppInfoStruct>{}).size(), c.apps);
    }
}

TEST(CatalogueTest, AMissingCatalogueSaysNoContent) {
    std::filesystem::remove(paths::Get().appCenterJson);
    // An empty visitor is enough, because the file is missing and the scan fails before any entry.
    auto r = catalogue::Scan({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No content");
}

}  // namespace
}  // namespace qor::catalogue
