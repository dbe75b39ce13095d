// Writes the seed corpora of the fuzz targets, made by the same fixture builders the tests use:
//   make_seeds DIR   ->   DIR/<target>/<seed>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/model/model.h"
#include "internal/pkg/records/application_json.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace {

using namespace qor;

// Target directory from the command line; Seed builds every path from it, so main sets it before
// any generator runs.
std::string dir;
// Counts each seed that could not be built or written; main turns any count above zero into exit
// status 1, but only after every generator has run.
int failures = 0;

void Seed(const std::string& target, const std::string& name, std::string_view bytes) {
    ::mkdir((dir + "/" + target).c_str(), 0755);
    if (!test::WriteWholeFile(dir + "/" + target + "/" + name, bytes)) {
        std::fprintf(stderr, "make_seeds: cannot write %s/%s\n", target.c_str(), name.c_str());
        ++failures;
    }
}

// A records seed: the reader's selector byte, then the text.
void Record(char selector, const std::string& name, std::string_view json) {
    // records_fuzz takes this first byte modulo 10 to pick its decoder, so 8 decodes the whole
    // catalogue cache and 9 falls to the dependency-record default.
    Seed("records_fuzz", name, std::string(1, selector) + std::string(json));
}

// On failure the error is reported and counted and an empty string comes back, so the seed is
// still written, empty, and the run goes on to report any further failures.
std::string Must(Result<std::string> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "make_seeds: %s: %s\n", what, r.error().text.c_str());
        ++failures;
        return {};
    }
    return *r;
}

// An array nested depth deep, an object at its heart.
std::string Nested(size_t depth) {
    // Nested(2) gives [[{"a":[1e400]}]]; 1e400 lies past a double's range, so each deep seed also
    // carries an outsized number at its centre.
    return std::string(depth, '[') + R"({"a":[1e400]})" + std::string(depth, ']');
}

void Catalogues() {
    // The same spec is built twice, differing only in chinese, so the plain and Chinese seeds
    // share one shape.
    test::CatalogueSpec small{.apps = 3, .origin = "https://pkgcenter.test", .categories = 2};
    const std::string plain = test::MakeCatalogueJson(small);
    small.chinese = true;
    const std::string chinese = test::MakeCatalogueJson(small);
    // Entry 1 gets a dependency on entry 0 and entry 2 a download address, so this seed carries
    // both kinds of field.
    model::CacheFileStruct withDeps = test::MakeCatalogue({.apps = 4, .categories = 1});
    (*withDeps.Apps)[1].DependsApps = std::vector{test::DependencyOn((*withDeps.Apps)[0])};
    (*withDeps.Apps)[2].AppUrl = "https://pkgcenter.test/files/app-00003.deb";
    const std::string deps = model::Encode(withDeps);
    const std::string many = test::MakeCatalogueJson({.apps = 40, .categories = 3});
    for (
        const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
            {"plain", plain},
            {"chinese", chinese},
            {"deps", deps},
            {"many", many},
            {"nulls", R"({"origin":null,"categories":null,"apps":[null,{"package":"a"},null]})"},
            {"empty", "{}"},
            {"cased", R"( {"Apps":[{"Package":"x","APP_VERSION":"1.0"}],"apps":[],"ORIGIN":"o"} )"},
            // What the parser refuses and the reading rules take: numbers no integer or double
            // holds (under keys no record has, and under one that has it), lone surrogates, lists
            // emptied by a later null, deep nesting.
            {"outsized",
             R"({"origin":"o","served":1e400,"apps":[{"package":"a","installs":123456789012345678901234567890,)"
             R"("depends_apps":[{"package":"d","x":[-1E+999,18446744073709551616]}]},{"id":1e400}]})"},
            {"surrogates",
             R"({"origin":"o\ud800","apps":[{"package":"a\udc00","name":"\ud800\u0041\ud83d\ude00",)"
             R"("\udbff":1}]})"},
            {"later-null",
             R"({"categories":[{"id":1}],"categories":null,"apps":[{"package":"a","category_ids":[1],)"
             R"("category_ids":null}],"apps":null})"},
            {"deep", R"({"apps":[{"package":"a","x":)" + Nested(3000) + "}]}"}}) {
        // Each text seeds both the scanner-against-decoder target and, under selector 8, the
        // records target's whole-cache decoder.
        Seed("catalogue_fuzz", name, text);
        Record(8, "catalogue-" + name, text);
    }
    // Past the scanner's first 64 KiB buffer, so that refilling and growing it get their turn.
    Seed("catalogue_fuzz", "large", test::MakeCatalogueJson({.apps = 300, .chinese = true, .categories = 3}));
}

void Records() {
    const model::CacheFileStruct cat = test::MakeCatalogue({.apps = 2, .chinese = true, .categories = 1});
    const model::AppInfoStruct& app = (*cat.Apps)[0];
    // The envelope's data field holds another encoded record: the first entry of a Chinese-named
    // catalogue.
    Record(0, "envelope", model::Encode(model::QorResponse{200, model::Encode(app), "success"}));
    Record(0, "envelope-error", R"({"code":500,"data":null,"message":"没有找到"})");
    Record(1, "app", model::Encode(app));
    Record(9, "depends", model::Encode(test::DependencyOn(app, "=")));
    Record(2, "upgrades",
           model::Encode(std::optional(std::vector<model::QorServerUpgradedListResponse>{
               {"app-00001", "1.0.0", "1.1.0"}, {"app-00002", "2.0", "2.0.1"}})));
    // Id seeds cover plain digits, null, and further down a value of 30 digits, beyond any 64-bit
    // integer.
    Record(3, "id", "1234567890123");
    Record(3, "id-null", "null");
    Record(4, "platform", test::PlatformJson(test::SamplePlatform()));
    Record(5, "requirements", model::Encode(model::QorAppPtfInfo{"2.0.1"}));
    Record(5, "requirements-trailer", R"({"min_qorvix_version":"2.1"} trailing bytes)");
    records::ApplicationJson installed{"app-00001", "应用", "1.0.0",         1024, "author", "icon.png", "d",
                                       true,        true,   "/opt/a/run.sh", 8080, "2.0.0"};
    Record(6, "installed", model::Encode(installed));
    Record(6, "installed-cased", R"({"PACKAGE":"p","Version":"1","size":1.5})");
    Record(7, "address", R"("https://mirror.test/catalogue.zip")");
    Record(
        0, "envelope-outsized",
        R"({"code":200,"trace":123456789012345678901234567890,"data":{"package":"p","x":1e400},"message":"\ud800"})");
    Record(3, "id-outsized", "123456789012345678901234567890");
    Record(4, "platform-outsized", R"({"sn":"s\udc00","x":[1e999],"platform":"p"})");
    Record(6, "installed-outsized",
           R"({"package":"p","version":"1","installs":1e400,"port":8,"x":)" + Nested(2000) + "}");
}

void Platform() {
    // The sample platform record and an empty record go through PlatformInfoLine, the fixtures'
    // way of building an information-file line; "AAAA" adds a short text beside them.
    Seed("aes_fuzz", "platform", test::PlatformInfoLine(test::PlatformJson(test::SamplePlatform())));
    Seed("aes_fuzz", "empty-record", test::PlatformInfoLine("{}"));
    Seed("aes_fuzz", "short", "AAAA");
}

void Archives() {
    // The name is converted so the entry name is not UTF-8, the case ConvertChinese handles when
    // unpacking; a failed conversion yields an empty name and is counted.
    const std::string gbName = Must(test::ToGb18030("中文目录/说明.txt"), "GB18030");
    // The escapes archive holds names that climb out of the target or are absolute; the links
    // archive writes under abs/ and rel/, the links unzip_fuzz plants in its target, and adds its
    // own link l to /etc with a file beneath it.
    const std::vector<std::pair<std::string, test::ZipBuilder>> archives = {
        {"files",
         test::ZipBuilder().File("a.txt", "hello").File("dir/b.json", R"({"x":1})").Directory("empty/")},
        {"gb18030", test::ZipBuilder().RawNameFile(gbName, "内容").File("ok.txt", "x")},
        {"escapes",
         test::ZipBuilder().File("../up.txt", "x").File("a/../../up2.txt", "x").File("/abs.txt", "x")},
        {"links",
         test::ZipBuilder().File("abs/x", "x").File("rel/y", "y").Symlink("l", "/etc").File("l/z", "z")},
        {"utf8", test::ZipBuilder().File("über/ファイル.txt", "x", 0755)},
    };
    // A failed Build is counted by Must and leaves that archive's seed empty.
    for (const auto& [name, builder] : archives)
        Seed("unzip_fuzz", name, Must(builder.Build(), name.c_str()));
}

void Texts() {
    Seed("chinese_fuzz", "gb18030", Must(test::ToGb18030("中文名字.txt"), "GB18030"));
    Seed("chinese_fuzz", "utf8", "中文名字.txt");
    Seed("chinese_fuzz", "ascii", "readme.md");
    // The length counts the embedded NULs: 6 + 8 + 4 characters plus the literal's closing NUL
    // make 19, so each of the three versions ends in a NUL.
    Seed("version_fuzz", "dotted",
         std::string("2.0.1\0"
                     "2.0.0.5\0"
                     "10.1",
                     19));
    // Here 6 + 6 + 22 = 34, so the last version has no trailing NUL; its 20-digit part exceeds any
    // 64-bit integer.
    Seed("version_fuzz", "signs",
         std::string("-1.+2\0"
                     "1.a.3\0"
                     "99999999999999999999.1",
                     34));
    // Five bytes: NUL, dot, NUL, dot, dot, giving empty versions and versions made only of dots.
    Seed("version_fuzz", "empty", std::string("\0.\0..", 5));
    Seed("progress_fuzz", "zeros", std::string(64, '\0'));
    Seed("progress_fuzz", "mixed",
         "\x01\x7f\xff\x10 [=>-] app-00001 \xe4\xb8\xad 12345678901234567890abcdefghij");
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument count other than one prints the usage and exits 2, kept apart from the 1 that
    // failed seeds give.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    dir = argv[1];
    ::mkdir(dir.c_str(), 0755);
    Catalogues();
    Records();
    Platform();
    Archives();
    Texts();
    // Status 1 means at least one seed was reported on standard error as unwritten or built empty.
    return failures == 0 ? 0 : 1;
}
