// qor-pkg list and list --upgradable through the built binary.
#include <gtest/gtest.h>

#include "tests/e2e/query_fixture.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"

namespace qor::test {
namespace {

// The one line the tool prints for any argument combination it rejects; the Grammar cases compare
// the whole output against it.
const std::string kWrong = "qor-pkg [list|-l] : Please enter the correct parameter\n";
// Printed only for "help" or "-h" after list or -l; the match is case-sensitive, so "HELP" gets
// kWrong instead.
const std::string kUsage =
    "usage: \n qor-pkg [list|-l]\t\t\tList remote and minimum fit current Qorvix version.\n qor-pkg "
    "[list|-l] "
    "--upgradable\t\tList the downloaded applications may be the upgrade.\n\noptional arguments:\n -h, help  "
    " show "
    "this help message\n";
// In the expected table this name is followed by 17 spaces before its latest version, with no
// installed version between.
const std::string kLong = "org.qorvix.a-package-name-of-35chrs";  // 35 characters

class ListTest : public QueryTest {};

// Rows sort by bytes: capitals come before lower case, and the multi-byte name comes last because
// its leading bytes are above ASCII. "list" and "-l" must give the same text.
TEST_F(ListTest, TableInByteOrderWithInstalledBesideLatest) {
    // In reverse order, capitals, a long name and a name of multi-byte characters.
    WriteCatalogue({App("演示工具", "4.0"), App("zeta", "2.0"), App(kLong, "1.0"), App("alpha", "1.0"),
                    App("Zeta", "3.0"), App("Alpha", "0.5")});
    // This is the only record with a version that matches a catalogue entry, so only the zeta row
    // shows 1.5 beside 2.0.
    WriteRecord("zeta.json", RecordJson("zeta", "1.5"));
    // With no version in the record, Alpha's installed column stays empty, just as for a package
    // with no record.
    WriteRecord("Alpha.json", R"({"package":"Alpha"})");  // installed, no version
    // A record whose package the catalogue does not name adds no row.
    WriteRecord("other.json", RecordJson("not-in-catalogue", "9.9"));

    const std::string expected =
        kListHeader + Row("Alpha", "", "0.5") + Row("Zeta", "", "3.0") + Row("alpha", "", "1.0") +
        // Longer than its field: whole, and the row moves right by 5.
        "org.qorvix.a-package-name-of-35chrs                 1.0            \n" + Row("zeta", "1.5", "2.0") +
        // Four characters in twelve bytes: padded by characters.
        "演示工具                                           4.0            \n";
    EXPECT_EQ(Out({"list"}), expected);
    EXPECT_EQ(Out({"-l"}), expected);
}

// One record that fails to decode costs every package its installed version, valid records
// included. The output is a single error line followed by the table.
TEST_F(ListTest, OneMalformedRecordLeavesNothingInstalled) {
    WriteCatalogue({App("alpha", "1.0"), App("zeta", "2.0")});
    WriteRecord("alpha.json", RecordJson("alpha", "0.9"));
    WriteRecord("bad.json", R"({"package":"bad","port":"8080"})");  // a port must be a number
    WriteRecord("zeta.json", RecordJson("zeta", "1.5"));

    std::string out = Out({"list"});
    const std::string message = "Failed to unmarshal application json file. err: ";
    ASSERT_TRUE(out.starts_with(message)) << out;
    // The error line ends with the decoder's own text, so everything after the first newline must
    // be exactly the table.
    std::string rest = out.substr(out.find('\n') + 1);
    EXPECT_EQ(rest, kListHeader + Row("alpha", "", "1.0") + Row("zeta", "", "2.0"));
    // The search starts at 1 so the expected match at position 0 is skipped; any later match would
    // mean a second log.
    EXPECT_EQ(out.find(message, 1), std::string::npos) << "the message is logged once";
}

TEST_F(ListTest, EmptyAndMissingCatalogues) {
    struct Case {
        const char* name;
        std::string catalogue;  // empty: no file
        std::string out;
    };
    // Empty and null apps both give the header alone; a missing file gives kNoCatalogue and then
    // the read error.
    const Case cases[] = {
        {"no apps", R"({"origin":"x","categories":[],"apps":[]})", kListHeader},
        {"null apps", R"({"origin":"x","apps":null})", kListHeader},
        {"missing", "", kNoCatalogue + "Failed to get package list file. err: No content\n"},
    };
    for (const Case& c : cases) {
        // The file is removed before each case so an earlier case's catalogue cannot stand in for
        // the "missing" one.
        std::filesystem::remove(kCatalogueFile);
        if (!c.catalogue.empty())
            WriteCatalogue(c.catalogue);
        EXPECT_EQ(Out({"list"}), c.out) << c.name;
    }
    // A catalogue that is not valid JSON, or has a value of the wrong type anywhere: one line, no table.
    for (const std::string bad : {R"({"apps":[{"package":"a"},)", R"({"apps":[{"package":"a"},{"id":"7"}]})",
                                  "{\"apps\":[{\"package\":\"a\xff\"}]}"}) {
        WriteCatalogue(bad);
        std::string out = Out({"list"});
        EXPECT_TRUE(out.starts_with("Failed to get package list file. err: json: ")) << bad << "\n" << out;
        // The only newline is the last character, so the failure is exactly one line and prints no
        // table.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    }
}

// After list or -l the tool takes exactly one of help, -h or --upgradable. A repeated "list",
// different capitals, or a third argument each give kWrong.
TEST_F(ListTest, Grammar) {
    WriteCatalogue({App("alpha", "1.0")});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"list", "help"}, kUsage},
        {{"-l", "-h"}, kUsage},
        {{"list", "-l"}, kWrong},
        {{"list", "--Upgradable"}, kWrong},
        {{"list", "--upgradable", "extra"}, kWrong},
        {{"-l", "a", "b"}, kWrong},
        {{"list", "HELP"}, kWrong},
    };
    // Every case has at least two arguments, so args[1] is always present for the failure message.
    for (const Case& c : cases)
        EXPECT_EQ(Out(c.args), c.out) << c.args[1];
}

// ---- list --upgradable, against the fake package center ----

const std::string kUpgradableHeader =
    "Package                        Version         Latest         \n"
    "-------------------------------------------------------------\n";

// Each test starts with the test CA installed, a running fake center, platform info, and a
// catalogue whose origin is that center, so --upgradable posts there.
class UpgradableTest : public QueryTest {
  protected:
    void SetUp() override {
        QueryTest::SetUp();
        // An ASSERT failure in SetUp skips the test body, so no test runs against a half-built
        // setup.
        ASSERT_TRUE(InstallTestCa());
        ASSERT_TRUE(center.Started());
        ASSERT_TRUE(WritePlatformInfo(PlatformJson(SamplePlatform())));
        WriteCatalogue(CatalogueJson({App("app-a", "3.0")}, center.BaseUrl()));
    }

    void Publish(const std::string& package, const std::string& version) {
        center.Publish({MakeApp(1, package, version), "", "deb"});
    }

    // This fixes the center's reply to the update-list POST, whatever has been published, so a
    // test controls exactly what the tool receives.
    void AnswerData(const std::string& data) {
        Envelope e;
        e.data = data;
        center.SetAnswer("POST", kUpdateListPath, e);
    }

    FakeCenter center;
};

// app-b is installed at its published 1.0, so the center leaves it out. Zed sorts before app-a by
// bytes.
TEST_F(UpgradableTest, PrintsTheCentersAnswerSorted) {
    Publish("app-a", "3.0");
    Publish("app-b", "1.0");
    Publish("Zed", "0.2");
    WriteRecord("app-b.json", RecordJson("app-b", "1.0"));
    WriteRecord("app-a.json", RecordJson("app-a", "2.0"));
    WriteRecord("Zed.json", RecordJson("Zed", "0.1"));

    EXPECT_EQ(Out({"-l", "--upgradable"}),
              kUpgradableHeader + Row("Zed", "0.1", "0.2") + Row("app-a", "2.0", "3.0"));
    auto sent = center.Log().Matching("POST", kUpdateListPath);
    ASSERT_EQ(sent.size(), 1u);
    // Every record in listing order (file names by bytes), with the platform's version and descriptor.
    EXPECT_EQ(
        sent[0].body,
        R"({"currentQorVersion":"2.1.0.7","appInfos":[{"packageName":"Zed","packageVersion":"0.1"},)"
        R"({"packageName":"app-a","packageVersion":"2.0"},{"packageName":"app-b","packageVersion":"1.0"}],)"
        R"("platform":"qorvix-22.04-pro"})");
}

// The answer goes from 7 to 1, a downgrade, yet it is printed unchanged.
TEST_F(UpgradableTest, ShowsTheServersVersionsUnchanged) {
    WriteRecord("app-a.json", RecordJson("app-a", "2.0"));
    // The center decides; the table prints its answer as it is.
    AnswerData(R"([{"packageName":"x","currentAppVersion":"7","upgradeAppVersion":"1"}])");
    EXPECT_EQ(Out({"list", "--upgradable"}), kUpgradableHeader + Row("x", "7", "1"));
}

TEST_F(UpgradableTest, NothingAtAllWhenNothingIsUpgradable) {
    // Both an empty array and null print nothing, not even the header.
    for (const char* data : {"[]", "null"}) {
        AnswerData(data);
        EXPECT_EQ(Out({"list", "--upgradable"}), "") << data;
    }
    // No records: the request carries an empty list, not null.
    auto sent = center.Log().Matching("POST", kUpdateListPath);
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.back().body.find(R"("appInfos":[])"), std::string::npos) << sent.back().body;
}

TEST_F(UpgradableTest, FailuresEndWithoutATable) {
    // An object where an array is expected fails to decode, giving one fixed line.
    AnswerData(R"({"packageName":"x"})");
    EXPECT_EQ(Out({"list", "--upgradable"}), "Exception occurs when unmarshal json.\n");

    // When the center refuses with code 500, the output holds the failure cause and no "Package"
    // header.
    Envelope refused;
    refused.code = 500;
    refused.message = "platform unknown";
    center.SetAnswer("POST", kUpdateListPath, refused);
    std::string out = Out({"list", "--upgradable"});
    EXPECT_NE(out.find("\nRequest qor server list failed! Cause: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Package"), std::string::npos) << out;

    // Without a catalogue there is no origin to ask. ClearLog first, so the zero count covers only
    // this run.
    std::filesystem::remove(kCatalogueFile);
    center.ClearLog();
    EXPECT_EQ(Out({"list", "--upgradable"}),
              kNoCatalogue +
                  "Request qor server list failed! Cause: No source available! Please check qor source!\n");
    EXPECT_EQ(center.Log().All().size(), 0u);
}

TEST_F(UpgradableTest, TheOriginIsUsedAsItIs) {
    // The origin's trailing slash is kept, so the request target has one extra slash in front of
    // the path.
    WriteCatalogue(CatalogueJson({}, center.BaseUrl() + "/"));
    Out({"list", "--upgradable"});
    auto all = center.Log().All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].target, std::string("/") + kUpdateListPath);
}

}  // namespace
}  // namespace qor::test
