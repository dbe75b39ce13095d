/*
 * Checks that Printable turns each control character, such as escape, bell, delete, NUL, carriage
 * return and the two-byte 8-bit controls, into one question mark, while letters, tabs and a lone
 * lead byte pass through unchanged; with its second argument true, newlines are kept.
 */
#include "internal/pkg/logs/text.h"

#include <gtest/gtest.h>

namespace qor::logs {
namespace {

TEST(Printable, ControlsBecomeOneQuestionMarkEach) {
    struct Case {
        std::string in, want, wantKeepingLines;
    } cases[] = {
        {"demo 1.0", "demo 1.0", "demo 1.0"},
        {"中文：名称！\tx", "中文：名称！\tx", "中文：名称！\tx"},  // Chinese and tabs stay
        {"a\x1b]0;t\x07z", "a?]0;t?z", "a?]0;t?z"},
        {"1.0\x1b[1A", "1.0?[1A", "1.0?[1A"},
        {"x\ny\r\n", "x?y??", "x\ny?\n"},
        {"del\x7f", "del?", "del?"},
        {std::string("nul\0!", 5), "nul?!", "nul?!"},
        {"\xc2\x9b"
         "2J\xc2\x85",
         "?2J?", "?2J?"},                                  // the 8-bit control introducer, next line
        {"\xc2\xa0\xc2", "\xc2\xa0\xc2", "\xc2\xa0\xc2"},  // a no-break space; a lone lead byte
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Printable(c.in), c.want) << Quote(c.in);
        EXPECT_EQ(Printable(c.in, true), c.wantKeepingLines) << Quote(c.in);
    }
    // AppendPrintable writes onto the end of an existing string, so the prefix must survive
    // untouched while the escape byte becomes one question mark.
    std::string out = "kept:";
    AppendPrintable(out, "\x1b[2J");
    EXPECT_EQ(out, "kept:?[2J");
}

}  // namespace
}  // namespace qor::logs
