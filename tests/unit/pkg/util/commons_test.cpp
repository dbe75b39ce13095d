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
    for (const char* name : {"demo", "demo-vision", "lib2.0+x", "Demo", "a", "foo:arm64", "x_y", "0ad"})
        EXPECT_TRUE(ValidPackageName(name)) << name;
    for (const char* name : {"", "-a", "--purge", "+x", ".hidden", "_x", "a b", "a/b", "a\x1b", "中文"})
        EXPECT_FALSE(ValidPackageName(name)) << name;
}

TEST(ValidUtf8, RejectsIllFormedSequences) {
    EXPECT_TRUE(ValidUtf8("ascii"));
    EXPECT_TRUE(ValidUtf8("中文目录 \U0001F600"));
    EXPECT_TRUE(ValidUtf8(""));
    for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "\xd6\xd0\xce\xc4"}) {
        EXPECT_FALSE(ValidUtf8(bad)) << testing::PrintToString(bad);
    }
}

}  // namespace
}  // namespace qor::util
