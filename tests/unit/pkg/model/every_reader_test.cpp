// The reading rules as every reader of outside JSON applies them: application records (the decoder,
// the listings' record reader), the catalogue (the whole-file decoder, the streaming scanner, the
// look-ups, and every reader of a catalogue an update has placed), the package center's answers and the
// platform information. Each document of the tables is read by every reader of its kind, and each reader must
// read it as it reads the document's plain twin, or refuse it.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/aes/aes.h"
#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/catalogue/scanner.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/model/record_reader.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/qorvix/qorvix.h"
#include "internal/pkg/records/application_json.h"
#include "tests/support/capture.h"
#include "tests/support/run.h"

namespace qor::model {
namespace {

using records::ApplicationJson;

// The one answer every reader gives for a text it does not accept; a reader's output on success
// must never equal this word, or a refusal and a read would compare alike.
const std::string kRefused = "refused";

// What one reader made of a text: the part of the record it gives, written out, or kRefused.
using Reader = std::function<std::string(const std::string& text)>;

// Turns a decoding result into its JSON encoding, or kRefused on failure, so one string comparison
// checks both whether the read succeeded and what it produced.
template <class T>
std::string Shown(const Result<T>& r) {
    return r ? Encode(*r) : kRefused;
}

// Copies text and reserves kJsonPadding bytes of capacity past its end; size and contents stay
// those of text, and only the spare room behind them grows.
std::string Padded(const std::string& text) {
    std::string padded = text;
    padded.reserve(text.size() + kJsonPadding);
    return padded;
}

// ---------------------------------------------------------------- application records

std::string RecordFile(const std::string& text) {
    // Clears the applications directory first so the listing readers below see exactly this one
    // file; a record left from an earlier call would break their check for a single entry.
    std::filesystem::remove_all(paths::Get().applicationsDir);
    std::filesystem::create_directories(paths::Get().applicationsDir);
    const std::string path = paths::Get().applicationsDir + "/p.json";
    test::WriteFile(path, text);
    return path;
}

// Seven readers of an application record: three decoder entry points, the single-file record
// reader, the streaming record reader and two directory listings, each giving a string that
// ReadsAs compares with the same reader's result on the plain twin.
std::vector<std::pair<std::string, Reader>> RecordReaders() {
    return {
        {"decode", [](const std::string& t) { return Shown(DecodeAs<ApplicationJson>(t)); }},
        {"decode buffer",
         [](const std::string& t) {
             // DecodeBuffer takes a mutable string, so it gets a copy and t stays as given.
             std::string copy = t;
             ApplicationJson r;
             return DecodeBuffer(copy, r) ? Encode(r) : kRefused;
         }},
        {"decode file",
         [](const std::string& t) {
             ApplicationJson r;
             return DecodeFile(RecordFile(t), r) ? Encode(r) : kRefused;
         }},
        {"record file",
         [](const std::string& t) { return Shown(records::readApplicationJsonFile(RecordFile(t))); }},
        {"record reader",
         [](const std::string& t) {
             // The streaming reader exposes fields by index, so only package and version are
             // compared here, joined as "p|1" for the twin {"package":"p","version":"1"}; with no
             // twin it must still refuse, whichever field holds the bad value.
             const Schema& schema = SchemaOf<ApplicationJson>();
             RecordReader reader(schema);
             const std::string padded = Padded(t);
             if (!reader.Read(padded))
                 return kRefused;
             return std::string(reader.Text(RecordReader::FieldIndex(schema, "package"))) + "|" +
                    std::string(reader.Text(RecordReader::FieldIndex(schema, "version")));
         }},
        {"listing",
         [](const std::string& t) {
             // The returned path is not needed: the listing scans the whole directory, and a file
             // it drops leaves zero entries, which counts as a refusal.
             RecordFile(t);
             auto listed = records::ListFiles(paths::Get().applicationsDir, ".json");
             return listed.size() == 1 ? Encode(listed[0]) : kRefused;
         }},
        {"installed packages",
         [](const std::string& t) {
             // Compares only package and version of the single installed package found; any other
             // count of entries is a refusal.
             RecordFile(t);
             auto listed = records::ListInstalledPackages();
             return listed.size() == 1 ? listed[0].Package + "|" + listed[0].Version : kRefused;
         }},
    };
}

// ---------------------------------------------------------------- the catalogue

std::string CatalogueFile(const std::string& text) {
    // Writes text at paths::Get().appCenterJson, creating the state directory if needed, and
    // returns that path.
    std::filesystem::create_directories(paths::Get().stateDir);
    test::WriteFile(paths::Get().appCenterJson, text);
    return paths::Get().appCenterJson;
}

// What the scanner hands on: the origin, and per entry its fields, its record from what was parsed
// and its record from its own bytes.
std::string Scanned(const std::function<Result<std::string>(const catalogue::Visitor&)>& scan,
                    std::string_view only = {}) {
    // The visitor's first callback clears what was gathered, so only entries reported after its
    // last call remain; the second appends one line per entry, skipped when only is set and names
    // another package. Each line holds the entry's fields and its record decoded twice, from the
    // scanner's own parse and from its raw bytes, so both must agree with the twin.
    std::string entries;
    catalogue::Visitor keep{[&] { entries.clear(); },
                            [&](const catalogue::Entry& e) {
                                if (!only.empty() && e.Package != only)
                                    return;
                                entries += std::string(e.Package) + "|" + std::string(e.Name) + "|" +
                                           std::string(e.AppVersion) + "|" + std::string(e.IsInstalled) +
                                           "|" + Shown(e.Decode()) + "|" +
                                           Shown(DecodeAs<AppInfoStruct>(e.Raw())) + "\n";
                            }};
    // On success the origin comes first, then the entry lines; a failed scan gives kRefused
    // whatever entries were gathered.
    auto origin = scan(keep);
    return origin ? *origin + "\n" + entries : kRefused;
}

// The package the look-ups ask for.
constexpr std::string_view kWanted = "zz";

// The catalogue put in place as an update puts it (checked, written in the writer's form, marked);
// false when it is refused.
bool Placed(const std::string& text) {
    // Writes the text to a staging file in the state directory, places it with a callback that
    // always reports success, then removes the staging file whatever the outcome.
    std::filesystem::create_directories(paths::Get().stateDir);
    const std::string staged = paths::Get().stateDir + "/staged.json";
    test::WriteFile(staged, text);
    const bool placed = static_cast<bool>(catalogue::Place(staged, [] { return Status{}; }));
    std::filesystem::remove(staged);
    return placed;
}

// Keeps three outcomes apart: kRefused when the look-up fails, "none" when it succeeds without
// finding kWanted, and the found record's encoding otherwise.
std::string Found() {
    auto found = catalogue::Find(kWanted);
    return !found ? kRefused : *found ? Encode(**found) : "none";
}

// Gives the origin, "listed" or nothing for whether kWanted is listed, and the encoded categories,
// separated by |.
std::string Listed() {
    auto listing = catalogue::List(kWanted);
    return listing
               ? listing->origin + "|" + (listing->listed ? "listed" : "") + "|" + Encode(listing->categories)
               : kRefused;
}

// An empty string here is a successful walk with no rows, kept apart from kRefused; each row adds
// package, installed and version on its own line.
std::string Tabled() {
    std::string rows;
    auto st = catalogue::Rows([&](const catalogue::Row& r) {
        rows += std::string(r.package) + "|" + std::string(r.installed) + "|" + std::string(r.version) + "\n";
    });
    return st ? rows : kRefused;
}

// The first seven readers work on the text as written; the four placed ones read what Place leaves
// behind, so a catalogue Place refuses counts as refused, and one it accepts must read as its twin
// does after the same placing.
std::vector<std::pair<std::string, Reader>> CatalogueReaders() {
    return {
        {"decode",
         [](const std::string& t) {
             std::string copy = t;
             CacheFileStruct cache;
             auto decoded = DecodeBuffer(copy, cache);
             return decoded ? Encode(cache) : kRefused;
         }},
        {"load",
         [](const std::string& t) {
             CatalogueFile(t);
             return Shown(catalogue::Load());
         }},
        {"scan text",
         [](const std::string& t) {
             // Scans the text in memory with no file written, so the scanner is checked apart from
             // file reading.
             return Scanned([&](const catalogue::Visitor& v) { return catalogue::ScanText(t, v); });
         }},
        {"scan file",
         [](const std::string& t) {
             CatalogueFile(t);
             return Scanned([&](const catalogue::Visitor& v) { return catalogue::Scan(v); });
         }},
        {"find",
         [](const std::string& t) {
             CatalogueFile(t);
             return Found();
         }},
        {"list",
         [](const std::string& t) {
             CatalogueFile(t);
             return Listed();
         }},
        {"rows",
         [](const std::string& t) {
             CatalogueFile(t);
             return Tabled();
         }},
        // What an update puts in place, read back by every reader of a placed catalogue.
        {"placed, loaded",
         [](const std::string& t) { return Placed(t) ? Shown(catalogue::Load()) : kRefused; }},
        {"placed, found", [](const std::string& t) { return Placed(t) ? Found() : kRefused; }},
        {"placed, listed", [](const std::string& t) { return Placed(t) ? Listed() : kRefused; }},
        {"placed, rows", [](const std::string& t) { return Placed(t) ? Tabled() : kRefused; }},
    };
}

// ---------------------------------------------------------------- answers and the platform

std::vector<std::pair<std::string, Reader>> AnswerReaders() {
    // Reads in two stages: the envelope first, then its raw data decoded as an application record;
    // failure at either stage is a refusal, and the result joins code, message and the payload's
    // encoding.
    return {{"envelope and payload", [](const std::string& t) {
                 auto answer = DecodeAs<QorResponse>(t);
                 if (!answer)
                     return kRefused;
                 auto payload = DecodeAs<AppInfoStruct>(answer->Data);
                 if (!payload)
                     return kRefused;
                 return std::to_string(answer->Code) + "|" + answer->Message + "|" + Encode(*payload);
             }}};
}

// The platform file holds the text AES-encrypted with a trailing newline. newSysPtfInfo yields a
// record, not a result, so this reader never returns kRefused, and every platform case in the
// tables has a plain twin.
std::vector<std::pair<std::string, Reader>> PlatformReaders() {
    return {{"decode", [](const std::string& t) { return Shown(DecodeAs<QorSysPtfInfo>(t)); }},
            {"platform file", [](const std::string& t) {
                 std::filesystem::create_directories(
                     std::filesystem::path(paths::Get().platformInfo).parent_path());
                 test::WriteFile(paths::Get().platformInfo, aes::AesEncrypt(t) + "\n");
                 return Encode(qorvix::newSysPtfInfo());
             }}};
}

// A family of documents and all the readers that must agree on it; name is what the tables use to
// pick it.
struct Kind {
    const char* name;
    std::vector<std::pair<std::string, Reader>> readers;
};

// Built once, on first use; the reader lambdas capture nothing, so one copy serves every test.
const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {{"record", RecordReaders()},
                                            {"catalogue", CatalogueReaders()},
                                            {"answer", AnswerReaders()},
                                            {"platform", PlatformReaders()}};
    return kinds;
}

// Aborts on an unknown name, so a mistyped kind in a table stops the run instead of checking no
// reader.
const Kind& KindNamed(std::string_view name) {
    for (const Kind& k : Kinds()) {
        if (k.name == name)
            return k;
    }
    std::abort();
}

// Every reader of the kind reads text as it reads its plain twin; with no twin, each refuses it.
void ReadsAs(std::string_view kind, const std::string& text, const std::optional<std::string>& plain) {
    // Each reader reads both texts itself, so readers that write files rewrite them for the twin;
    // the trace names the kind, the reader and the first 120 characters of the text.
    for (const auto& [name, read] : KindNamed(kind).readers) {
        SCOPED_TRACE(std::string(kind) + " read by " + name + ": " + text.substr(0, 120));
        // The capture lives only for one read, keeping the readers' messages out of the test
        // output.
        auto quietly = [&](const std::string& t) {
            test::StdoutCapture quiet;  // the readers' own messages
            return read(t);
        };
        const std::string got = quietly(text);
        if (!plain) {
            EXPECT_EQ(got, kRefused);
            continue;
        }
        const std::string want = quietly(*plain);
        // The twin itself must be readable, or a refused text and a refused twin would compare
        // equal and prove nothing.
        ASSERT_NE(want, kRefused) << *plain;
        EXPECT_EQ(got, want);
    }
}

// Builds nesting depth levels deep: '[' with depth 3 gives [[[]]], '{' with depth 2 gives
// {"a":{"a":1}}; any other open character is treated as '{'.
std::string Nested(char open, size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i)
        text += open == '[' ? "[" : "{\"a\":";
    text += open == '[' ? "" : "1";
    for (size_t i = 0; i < depth; ++i)
        text += open == '[' ? ']' : '}';
    return text;
}

// A value under a key the record does not have is passed over, whatever it is: a number no 64-bit
// integer or double holds, a text with a lone surrogate, nesting ten thousand deep.
TEST(EveryReader, ValuesUnderUnknownKeysArePassedOver) {
    // Each value is valid JSON that strains a reader: integers past 64 bits, exponents past the
    // double range, lone or misordered surrogate escapes, and deep nesting. The last nests arrays
    // 10000 deep and objects 5000 deep inside one array.
    const std::string values[] = {
        "123456789012345678901234567890",
        "-123456789012345678901234567890",
        "18446744073709551616",
        "-9223372036854775809",
        "1e400",
        "-1E+400",
        "1.7976931348623159e308",
        "123456789012345678901234567890e300",
        R"([1e400,{"a":123456789012345678901234567890,"1e400":[-1e999]}])",
        R"({"\ud800":1})",
        R"("\ud800")",
        R"("\udc00x\ud800\u0041")",
        R"(["\ud800\ud800\udc00",1e400])",
        Nested('[', 10000),
        Nested('{', 10000),
        "[" + Nested('{', 4999) + "," + Nested('[', 9999) + "]",
    };
    // Each place holds the value at %; "0" there makes the plain twin.
    const std::pair<const char*, std::string> places[] = {
        {"record", R"({"x":%,"package":"p","version":"1","port":8})"},
        {"record", R"({"package":"p","x":%,"version":"1"})"},
        {"record", R"({"package":"p","version":"1","x":%})"},
        {"catalogue",
         R"({"origin":"o","x":%,"categories":[{"id":1,"x":%}],"apps":[{"id":1,"package":"zz"}]})"},
        {"catalogue",
         R"({"origin":"o","apps":[{"id":1,"x":%,"package":"zz","name":"n","app_version":"1"}]})"},
        {"catalogue",
         R"({"origin":"o","apps":[{"package":"q"},{"package":"zz","x":%},{"package":"r","x":%}]})"},
        {"catalogue",
         R"({"origin":"o","apps":[{"package":"zz","depends_apps":[{"package":"d","x":%,"app_version":"2"}]}]})"},
        {"catalogue", R"({"origin":"o","apps":[{"package":"zz","app_version":"1"}],"x":%})"},
        {"answer", R"({"code":200,"x":%,"data":{"id":3,"package":"p","x":%},"message":"Success"})"},
        {"answer", R"({"code":200,"data":{"package":"p","depends_apps":[{"x":%,"package":"d"}]}})"},
        {"platform", R"({"sn":"s","x":%,"platform":"p","edition":"e"})"},
    };
    // Replaces every % and moves past the inserted value, so the search resumes after it; with
    // "0", {"x":%} becomes {"x":0}.
    auto fill = [](std::string place, const std::string& value) {
        for (size_t at = 0; (at = place.find('%', at)) != std::string::npos; at += value.size())
            place.replace(at, 1, value);
        return place;
    };
    // Eleven places times sixteen values gives 176 documents, each checked by every reader of its
    // kind.
    for (const auto& [kind, place] : places) {
        for (const std::string& value : values)
            ReadsAs(kind, fill(place, value), fill(place, "0"));
    }
}

// Keys the record has: a text's lone surrogates become U+FFFD; a later null empties a list, as an
// absent key leaves it; a number no 64-bit integer or double holds is refused, as before.
TEST(EveryReader, KnownKeys) {
    // Unlike the unknown-key cases, the twin here is written by hand: the value every reader
    // should see, or nothing when all must refuse, including readers that show only some fields.
    struct Case {
        const char* kind;
        std::string text;
        std::optional<std::string> plain;  // nothing: refused
    };
    const Case cases[] = {
        {"record", R"({"package":"p","version":"a\ud800b"})", R"({"package":"p","version":"a\ufffdb"})"},
        {"record", R"({"package":"p","version":"\udc00"})", R"({"package":"p","version":"\ufffd"})"},
        {"record", R"({"package":"p","version":"\uD800\u0041"})", R"({"package":"p","version":"\ufffdA"})"},
        {"record", R"({"package":"p","version":"\ud800\ud800\udc00\udbff"})",
         R"({"package":"p","version":"\ufffd\ud800\udc00\ufffd"})"},
        {"record", R"({"package":"p","version":"\ud800\\udc00"})",
         R"({"package":"p","version":"\ufffd\\udc00"})"},
        {"record", R"({"package":"p","version":"\ud83d\ude00"})", R"({"package":"p","version":"😀"})"},
        {"record", R"({"pack\ud800age":"x","package":"p","version":"1"})",
         R"({"package":"p","version":"1"})"},
        {"record", R"({"package":"p","size":123456789012345678901234567890})", std::nullopt},
        {"record", R"({"package":"p","port":1e400})", std::nullopt},
        {"record", R"({"package":"p","version":-1e400})", std::nullopt},
        {"catalogue", R"({"origin":"o\udfff","apps":[{"package":"zz","name":"\ud800"}]})",
         R"({"origin":"o\ufffd","apps":[{"package":"zz","name":"\ufffd"}]})"},
        {"catalogue", R"({"apps":[{"package":"zz","category_ids":[1],"category_ids":null}]})",
         R"({"apps":[{"package":"zz"}]})"},
        {"catalogue", R"({"apps":[{"package":"zz","depends_apps":[{"package":"d"}],"Depends_Apps":null}]})",
         R"({"apps":[{"package":"zz"}]})"},
        {"catalogue", R"({"origin":"o","apps":[{"package":"zz"}],"apps":null})", R"({"origin":"o"})"},
        {"catalogue", R"({"origin":"o","apps":[{"package":"zz"}],"APPS":null,"apps":[{"package":"q"}]})",
         R"({"origin":"o","apps":[{"package":"q"}]})"},
        {"catalogue", R"({"categories":[{"id":1}],"categories":null,"apps":[{"package":"zz"}]})",
         R"({"apps":[{"package":"zz"}]})"},
        {"catalogue", R"({"apps":[{"package":"zz","id":123456789012345678901234567890}]})", std::nullopt},
        {"catalogue", R"({"apps":[{"package":"zz","app_size":1e400}]})", std::nullopt},
        // A float takes a number beyond 64 bits within its range.
        {"catalogue", R"({"apps":[{"package":"zz","app_size":123456789012345678901234567890}]})",
         R"({"apps":[{"package":"zz","app_size":1.2345679e+29}]})"},
        {"catalogue", R"({"apps":[{"package":"zz","category_ids":[-1e400]}]})", std::nullopt},
        {"catalogue", R"({"origin":18446744073709551616,"apps":[]})", std::nullopt},
        {"answer", R"({"code":200,"data":{"package":"p","category_ids":[1],"category_ids":null}})",
         R"({"code":200,"data":{"package":"p"}})"},
        {"answer", R"({"code":200,"message":"\ud800","data":{"package":"p\udc00"}})",
         R"({"code":200,"message":"\ufffd","data":{"package":"p\ufffd"}})"},
        {"answer", R"({"code":1e400,"data":null})", std::nullopt},
        {"answer", R"({"code":200,"data":{"package":"p","id":123456789012345678901234567890}})",
         std::nullopt},
        {"platform", R"({"sn":"\ud800s","platform":"p"})", R"({"sn":"\ufffds","platform":"p"})"},
    };
    for (const Case& c : cases)
        ReadsAs(c.kind, c.text, c.plain);
}

}  // namespace
}  // namespace qor::model
