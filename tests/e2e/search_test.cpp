// qor-pkg search through the built binary.
#include <gtest/gtest.h>

#include "tests/e2e/query_fixture.h"

namespace qor::test {
namespace {

// Runs the built binary's search against a catalogue written fresh in SetUp, checking which
// entries a word matches, how rows look, how the arguments are parsed and what a missing catalogue
// prints. Each case compares the whole output string.
const std::string kWrong = "qor-pkg [search|-s] <packageName> : Please enter the correct parameter\n";
const std::string kUsage =
    "usage: \n qor-pkg [search|-s] <packagename>\tSearch remote and support fuzzy for "
    "packages.\n\npositional "
    "arguments:\n packagename  packages name\n\noptional arguments:\n -h, help   show this help message\n";

class SearchTest : public QueryTest {
  protected:
    void SetUp() override {
        QueryTest::SetUp();
        model::AppInfoStruct english = App("x-english", "3.0", "Other");
        english.EnName = "Demo only in English";  // the English name is not searched
        english.EnDescription = "demo";
        WriteCatalogue({
            App("zz-demo-tool", "1.0", "Tool"),   // the package matches
            App("x-name", "2.0", "My DEMO App"),  // the name matches
            english,
            App("demo-both", "4.0", "Demo Both"),  // both match: listed once
            App("a.b", "1.0"),
            App("axb", "1.0"),
            App("straße", "1.0", "ÄRGER Straße"),
        });
        // Only x-name gets an installed record, so its row shows 1.9 beside the catalogue's 2.0,
        // while the other matches show an empty installed column.
        WriteRecord("x-name.json", RecordJson("x-name", "1.9"));
    }
};

TEST_F(SearchTest, NamesAndPackagesInAnyLetterCase) {
    const std::string found = kListHeader + Row("demo-both", "", "4.0") + Row("x-name", "1.9", "2.0") +
                              Row("zz-demo-tool", "", "1.0");
    // Both spellings of the word must give the same rows, in package order, with demo-both listed
    // once.
    EXPECT_EQ(Out({"search", "DEMO"}), found);
    EXPECT_EQ(Out({"-s", "demo"}), found);
    // Letters beyond ASCII are lowered too; the pattern is plain text, a dot is a dot.
    EXPECT_EQ(Out({"search", "ärger"}), kListHeader + Row("straße", "", "1.0"));
    // Lowering leaves ß as it is, so "strasse" never matches "straße".
    EXPECT_EQ(Out({"search", "STRASSE"}), "");
    EXPECT_EQ(Out({"search", "a.b"}), kListHeader + Row("a.b", "", "1.0"));
    EXPECT_EQ(Out({"search", "nothing-like-it"}), "");
}

TEST_F(SearchTest, AnEmptyWordListsTheWholeCatalogue) {
    std::string all = Out({"search", ""});
    // An empty word matches every entry, the English-only one included, so the output equals that
    // of list.
    EXPECT_EQ(all, Out({"list"}));
    EXPECT_NE(all.find("x-english"), std::string::npos);
}

TEST_F(SearchTest, GrammarAndMissingCatalogue) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"search"}, "qor-pkg [search|-s] <packageName> : missing operation keyword and operation object!\n"},
        {{"search", "help"}, kUsage},
        {{"-s", "-h"}, kUsage},
        {{"search", "-s", "x"}, kWrong},
        {{"search", "x", "y"}, kWrong},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Out(c.args), c.out) << c.args.size();

    std::filesystem::remove(kCatalogueFile);
    // Without the catalogue file, the notice comes first and then the read error.
    EXPECT_EQ(Out({"search", "demo"}), kNoCatalogue + "Failed to read package list file. err: No content\n");
}

}  // namespace
}  // namespace qor::test
