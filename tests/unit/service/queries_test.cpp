// The small rules of the query commands: lowering for search, padding of the tables, the lines tail
// shows first, and reading the kernel's table of held locks.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "internal/pkg/paths/paths.h"
#include "internal/service/application_json.h"
#include "internal/service/installing.h"
#include "internal/service/list.h"
#include "internal/service/search.h"
#include "tests/support/capture.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::service {
namespace {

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

TEST(TableTest, PaddingCountsCharacters) {
    struct Case {
        std::string_view text;
        size_t width;
        std::string out;
    };
    const Case cases[] = {
        {"abc", 5, "abc  "},    {"abcdef", 3, "abcdef"},
        {"演示", 5, "演示   "}, {"\xff", 3, "\xff  "},  // a byte that starts no character counts as one
        {"", 2, "  "},
    };
    for (const Case& c : cases) {
        std::string out;
        AppendPadded(out, c.text, c.width);
        EXPECT_EQ(out, c.out) << c.text;
    }
}

TEST(TailTest, LastLines) {
    struct Case {
        std::string_view text;
        int n;
        std::string_view tail;
    };
    const Case cases[] = {
        {"a\nb\nc\n", 2, "b\nc\n"}, {"a\nb\nc", 1, "c"},  {"a\nb\nc\n", 5, "a\nb\nc\n"}, {"", 3, ""},
        {"\n\n\n", 2, "\n\n"},      {"only", 10, "only"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text.substr(lastLinesStart(c.text, c.n)), c.tail) << c.text << " " << c.n;
}

TEST(LockTableTest, OnlyAWholeFileLockOnThatFileCounts) {
    const std::string table =
        "1: POSIX  ADVISORY  WRITE 100 00:29:16 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 101 00:2a:17 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 102 00:29:16 0 EOF\n"
        "3: FLOCK  ADVISORY  READ 103 08:01:1234567 0 EOF\n"
        "4: OFDLCK ADVISORY  READ -1 00:05:99 0 EOF\n";
    struct Case {
        dev_t dev;
        ino_t ino;
        bool anyDevice, held;
    };
    const Case cases[] = {
        {makedev(0, 0x29), 16, false, false},  // a record lock, and a waiter
        {makedev(0, 0x2a), 17, false, true},
        {makedev(8, 1), 1234567, false, true},  // shared locks count too
        {makedev(0, 0x2b), 17, false, false},   // same inode, another device
        {makedev(0, 0x2b), 17, true, true},     // on an overlay the devices differ
        {makedev(0, 5), 99, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lockTableHolds(table, c.dev, c.ino, c.anyDevice), c.held) << major(c.dev) << ":" << c.ino;
    EXPECT_FALSE(lockTableHolds("", makedev(0, 0x2a), 17, true));
}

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
