/*
 * Tests the text helpers: trimming ASCII and Unicode white space, the package-name check, UTF-8
 * validation, the single-character decoder, and a character count that treats each byte outside a
 * well-formed sequence as one character.
 */
#include "internal/pkg/util/commons.h"

#include <gtest/gtest.h>

namespace qor::util {
namespace {

TEST(TrimSpace, TrimsAsciiAndUnicodeSpaceOnly) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {" \t a b \r\n", "a b"},
        {"\u3000\u00a0x\u2003", "x"},  // ideographic, no-break and em space
        {"\n\n", ""},
        {"", ""},
        {"\xff ", "\xff"},  // a broken byte is text, not space
        {"中 ", "中"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(ValidPackageName, NeverAnOption) {
    // A name must begin with an ASCII letter or digit, so it can never be read as an option; later
    // characters may include "-", ".", "+", ":" and "_", but not a space, "/" or a control
    // character.
    for (const char* name : {"demo", "demo-vision", "lib2.0+x", "Demo", "a", "foo:arm64", "x_y", "0ad"})
        EXPECT_TRUE(ValidPackageName(name)) << name;
    for (const char* name : {"", "-a", "--purge", "+x", ".hidden", "_x", "a b", "a/b", "a\x1b", "中文"})
        EXPECT_FALSE(ValidPackageName(name)) << name;
}

TEST(ValidUtf8, RejectsIllFormedSequences) {
    EXPECT_TRUE(ValidUtf8("ascii"));
    EXPECT_TRUE(ValidUtf8("中文目录 \U0001F600"));
    EXPECT_TRUE(ValidUtf8(""));
    // Overlong forms, surrogates, code points above U+10FFFF and cut-off sequences are refused, as
    // is a run of high bytes that breaks UTF-8's pattern.
    for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "\xd6\xd0\xce\xc4"}) {
        EXPECT_FALSE(ValidUtf8(bad)) << testing::PrintToString(bad);
    }
}

// The one decoder: well-formed sequences only, each boundary of the well-formed ranges on both sides.
TEST(DecodeRune, TakesWellFormedSequencesOnly) {
    struct Case {
        std::string in;
        size_t length;
        char32_t cp;
    } cases[] = {
        {"", 0, 0},
        {std::string(1, '\0'), 1, 0},
        {"a", 1, 'a'},
        {"\x7f", 1, 0x7f},
        {"\xc2\x80", 2, 0x80},
        {"\xdf\xbf", 2, 0x7ff},
        {"\xe0\xa0\x80", 3, 0x800},
        {"\xed\x9f\xbf", 3, 0xd7ff},
        {"\xee\x80\x80", 3, 0xe000},
        {"\xef\xbf\xbf", 3, 0xffff},
        {"\xf0\x90\x80\x80", 4, 0x10000},
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
        {"\xe6\xbc\x94x", 3, 0x6f14},  // only the first character is taken
        {"\x80", 0, 0},                // a continuation byte first
        {"\xc0\x80", 0, 0},            // overlong
        {"\xc1\xbf", 0, 0},
        {"\xe0\x9f\xbf", 0, 0},
        {"\xf0\x8f\xbf\xbf", 0, 0},
        {"\xed\xa0\x80", 0, 0},      // a surrogate
        {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xff", 0, 0},
        {"\xc2", 0, 0},  // cut off
        {"\xe6\xbc", 0, 0},
        {"\xf0\x90\x80", 0, 0},
        {"\xc2\x41", 0, 0},  // no continuation
        {"\xe6\x41\x94", 0, 0},
    };
    for (const auto& c : cases) {
        char32_t cp = 0;
        // A length of 0 marks no character, and cp is checked only otherwise; for "\xe6\xbc\x94",
        // 0x6<<12 | 0x3c<<6 | 0x14 gives 0x6f14.
        EXPECT_EQ(DecodeRune(c.in, &cp), c.length) << testing::PrintToString(c.in);
        if (c.length) {
            EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
        }
    }
}

TEST(RuneCount, CountsEachByteThatStartsNoCharacterAsOne) {
    struct Case {
        std::string in;
        size_t n;
    } cases[] = {
        {"", 0},          {"abc", 3},           {"演示", 2},        {"\xff", 1},
        {"a\xe6\xbc", 3}, {"\xed\xa0\x80z", 4}, {"\U0001F600!", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RuneCount(c.in), c.n) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace qor::util
