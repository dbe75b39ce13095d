/*
 * Checks the table printer: cells padded to a width by character count, a heading, a dash rule
 * whose length is the second argument, and rows sorted by their first cell. Print writes what
 * Compose returns, and a record overload turns each record into a Row of cells.
 */
#include "internal/pkg/table/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/capture.h"

namespace qor::table {
namespace {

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
        // Padding counts characters, not bytes: "演示" is six bytes but two characters, so three
        // spaces bring it to five.
        AppendPadded(out, c.text, c.width);
        EXPECT_EQ(out, c.out) << c.text;
    }
}

TEST(TableTest, RowsFollowTheHeadingAndRuleSortedByTheirFirstCell) {
    // Each cell is padded to its column width and followed by one space, except in the last
    // column; a width of 0 pads nothing, and cells is read row by row, three to a row here.
    const Column columns[] = {{"Package", 10}, {"Ver", 4}, {"Note", 0}};
    const std::vector<std::string_view> cells = {
        "zeta",  "1",      "last",                              // sorted after the others
        "alpha", "2.0.10", "wide",                              // a cell wider than its column is kept whole
        "beta",  "3",      "first b",                           // equal first cells keep their order
        "beta",  "",       "second b", "bad\x1b", "4", "x\ny",  // controls show as "?"
    };
    // The rule is the 12 dashes asked for, not the heading's width.
    EXPECT_EQ(Compose(columns, 12, cells),
              "Package    Ver  Note\n"
              "------------\n"
              "alpha      2.0.10 wide\n"
              "bad?       4    x?y\n"
              "beta       3    first b\n"
              "beta            second b\n"
              "zeta       1    last\n");
}

TEST(TableTest, NoRowsGiveTheHeadingAndRuleAlone) {
    const Column columns[] = {{"Package", 8}, {"Version", 0}};
    EXPECT_EQ(Compose(columns, 16, {}), "Package  Version\n----------------\n");
}

TEST(TableTest, PrintWritesTheTableAtOnce) {
    const Column columns[] = {{"A", 2}, {"B", 2}};
    const std::vector<std::string_view> cells = {"y", "2", "x", "1"};
    test::StdoutCapture out;
    Print(columns, 5, cells);
    EXPECT_EQ(out.Take(), "A  B \n-----\nx  1 \ny  2 \n");
}

TEST(TableTest, RecordsArePrintedThroughTheirRows) {
    struct Record {
        std::string name;
        int size;
    };
    const std::vector<Record> records = {{"b", 2}, {"a", 10}};
    static constexpr Column kColumns[] = {{"Name", 4}, {"Size", 0}};
    std::vector<std::string> sizes;  // the rows' cells point into these
    for (const Record& r : records)
        sizes.push_back(std::to_string(r.size));
    test::StdoutCapture out;
    Print(kColumns, 9, records, [&](const Record& r) -> Row<2> {
        // The index comes from the record's address within records, which holds only while the
        // callback is handed those same elements.
        return {r.name, sizes[&r - records.data()]};
    });
    EXPECT_EQ(out.Take(), "Name Size\n---------\na    10\nb    2\n");
}

}  // namespace
}  // namespace qor::table
