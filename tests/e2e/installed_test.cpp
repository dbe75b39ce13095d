// qor-pkg installed through the built binary.
#include <gtest/gtest.h>

#include "tests/e2e/query_fixture.h"

namespace qor::test {
namespace {

// Names are padded to a fixed column; the 35-character name in the last test shows that a longer
// name is followed by a single space.
const std::string kHeader =
    "Package                        Version\n--------------------------------------\n";
const std::string kUsage =
    "usage: \n qor-pkg [installed]\tList of installed application from qor or apt.\n\noptional arguments:\n "
    "-h, "
    "help   show this help message\n";
// Printed for any argument list other than help or -h.
const std::string kWrong = "qor-pkg [installed] : Please enter the correct parameter\n";

class InstalledTest : public QueryTest {};

TEST_F(InstalledTest, RecordsInByteOrder) {
    EXPECT_EQ(Out({"installed"}), "");  // no directory
    std::filesystem::create_directories(kRecordsDir);
    // An empty records directory gives empty output.
    EXPECT_EQ(Out({"installed"}), "");  // no records: not even the header

    WriteRecord("zeta.json", RecordJson("zeta", "1.0"));
    WriteRecord("a.json", RecordJson("Alpha", "2.0"));  // the record's package, not its file name
    WriteRecord("nover.json", R"({"package":"nover"})");
    // The record is listed because its name contains ".json", although it does not end with it.
    WriteRecord("notes.json.bak", RecordJson("backup", "0.1"));  // ".json" anywhere in the name
    WriteRecord("readme.txt", "not a record");
    // A directory named like a record gives no row.
    std::filesystem::create_directories(kRecordsDir + "/dir.json");
    WriteRecord("long.json", RecordJson("org.qorvix.a-package-name-of-35chrs", "3.1"));

    // Rows are sorted by package name in byte order, so "Alpha" comes first. A record without a
    // version still gets its padding, and "readme.txt" is skipped.
    EXPECT_EQ(Out({"installed"}), kHeader +
                                      "Alpha                          2.0\n"
                                      "backup                         0.1\n"
                                      "nover                          \n"
                                      "org.qorvix.a-package-name-of-35chrs 3.1\n"
                                      "zeta                           1.0\n");
}

TEST_F(InstalledTest, AMalformedRecordLeavesNoTable) {
    WriteRecord("alpha.json", RecordJson("alpha", "1.0"));
    WriteRecord("broken.json", R"({"package":"broken",)");
    std::string out = Out({"installed"});
    EXPECT_TRUE(out.starts_with("Failed to unmarshal application json file. err: ")) << out;
    // The only newline is the final character, so the output is exactly one line: the error, with
    // no table before it.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

TEST_F(InstalledTest, Grammar) {
    WriteRecord("alpha.json", RecordJson("alpha", "1.0"));
    EXPECT_EQ(Out({"installed", "help"}), kUsage);
    EXPECT_EQ(Out({"installed", "-h"}), kUsage);
    EXPECT_EQ(Out({"installed", "-l"}), kWrong);
    // Two words after "installed" are refused just as an unknown flag is.
    EXPECT_EQ(Out({"installed", "a", "b"}), kWrong);
}

}  // namespace
}  // namespace qor::test
