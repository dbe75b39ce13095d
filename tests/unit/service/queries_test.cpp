// The small rules of the query commands: lowering for search and the catalogue table beside the
// installed records.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/pkg/paths/paths.h"
#include "internal/pkg/records/application_json.h"
#include "internal/service/list.h"
#include "internal/service/search.h"
#include "tests/support/capture.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::service {
namespace {

// str2lowerAndMatch lowers both strings with one-to-one case mapping and looks for the pattern as
// plain text. "." and "*" have no special meaning, and an empty pattern matches any text.
TEST(SearchMatchTest, SimpleLowerCaseAndPlainText) {
    struct Case {
        std::string_view text, pattern;
        bool match;
    };
    const Case cases[] = {
        {"Demo Tool", "DEMO", true},
        {"ÄRGER", "ärg", true},
        {"Ὀδυσσεύς", "ὀδυσσ", true},
        {"\xE2\x84\xAA"
         "elvin",
         "kelvin", true},              // KELVIN SIGN lowers to k
        {"straße", "STRASSE", false},  // simple mapping: no ß to ss
        {"a.b", "a.b", true},
        {"axb", "a.b", false},
        {"a*b", "a*", true},
        {"anything", "", true},
        {"", "x", false},
        {"\xff\xfe"
         "ABC",
         "\xfe"
         "abc",
         true},  // bytes that are no UTF-8 stay as they are
    };
    for (const Case& c : cases)
        EXPECT_EQ(str2lowerAndMatch(c.text, c.pattern), c.match) << c.text << " / " << c.pattern;
}

// FormatPrintAppList reads the records once and sets IsInstalled from the version of the record
// with the same package. A record without a version leaves it empty, and an entry without a record
// keeps its own value. Rows print sorted by package while the vector keeps its order. A value
// longer than its column pushes the next column right rather than being cut.
TEST(CheckInstalledTest, MarksEntriesFromOneListingOfTheRecords) {
    const std::string dir = paths::Get().applicationsDir;
    std::filesystem::remove_all(dir);
    test::WriteFile(dir + "/a.json", R"({"package":"beta","version":"1.0"})");
    test::WriteFile(dir + "/b.json", R"({"package":"beta","version":"2.0"})");  // the later file wins
    test::WriteFile(dir + "/c.json", R"({"package":"gamma"})");

    std::vector<model::AppInfoStruct> apps = {
        test::MakeApp(1, "gamma", "1.0"), test::MakeApp(2, "beta", "3.0"), test::MakeApp(3, "alpha", "1.0")};
    apps[2].IsInstalled = "as the catalogue says";
    test::StdoutCapture out;
    FormatPrintAppList(apps);
    EXPECT_EQ(out.Take(),
              "Package                        Installed       Latest         \n"
              "----------------------------------------------------------------------\n"
              "alpha                          as the catalogue says 1.0            \n"
              "beta                           2.0             3.0            \n"
              "gamma                                          1.0            \n");
    EXPECT_EQ(apps[0].IsInstalled, "");
    EXPECT_EQ(apps[1].IsInstalled, "2.0");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qor::service
