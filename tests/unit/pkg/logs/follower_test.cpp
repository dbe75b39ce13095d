// The log follower: where the last lines of a log begin (what it shows first).
#include "internal/pkg/logs/follower.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::logs {
namespace {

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

}  // namespace
}  // namespace qor::logs
