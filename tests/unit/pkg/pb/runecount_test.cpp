#include "internal/pkg/pb/runecount.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qor::pb {
namespace {

using namespace std::string_view_literals;

TEST(PbRuneCount, Table) {
    const std::pair<std::string_view, int> cases[] = {
        {""sv, 0},
        {"abc"sv, 3},
        {"中文"sv, 4},                // wide characters take two columns
        {"下载失败！"sv, 10},         // the full-width "！" too
        {"e\u0301"sv, 1},             // a combining mark takes none
        {"a\tb\x01\x7f"sv, 2},        // nor do control characters
        {"\xff\x61"sv, 2},            // a byte that is not UTF-8 shows as one character
        {"\033[31mred\033[0m"sv, 3},  // colour codes take no room
        {"\033[1m\033[31mX"sv, 1},    // one after another
        {"\033[[12m"sv, 0},           // "[" may repeat inside the code
        {"\033[1;31mX"sv, 7},         // ";" is not part of a code: only the escape is free
        {"\033[mX"sv, 1},             // "[" alone is enough before "m"
        {"\033mX"sv, 2},              // but at least one character is
        {"\033[31"sv, 3},             // no "m": not a code
        {"中\033[31m文"sv, 4},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(escapeAwareRuneCountInString(text), want) << text;
}

}  // namespace
}  // namespace qor::pb
