/*
 * Tests path helpers that work on the text alone: the last piece of a URL or path, base and
 * directory names, lexical removal of ".", ".." and doubled slashes, and joining a name under a
 * directory.
 */
#include "internal/pkg/util/path.h"

#include <gtest/gtest.h>

namespace qor::util {
namespace {

TEST(GetFileNameByUrl, TakesTheLastPiece) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"https://center.test/a/b/pkg_1.0.0.qor", "pkg_1.0.0.qor"},
        {"/home/u/demo_1.2.0_arm64.qor.gpg", "demo_1.2.0_arm64.qor.gpg"},
        {"plain.deb", "plain.deb"},
        {"https://center.test/dir/", ""},
        {"", ""},
    };
    // Unlike BaseName, the text after the last "/" is taken as it is, so a trailing slash gives an
    // empty name.
    for (const auto& c : cases)
        EXPECT_EQ(GetFileNameByUrl(c.in), c.want) << c.in;
}

TEST(PathParts, BaseAndDirectoryName) {
    struct Case {
        std::string in, base, dir;
    } cases[] = {
        {"/temp/qor-pkg/sys-1/demo.deb", "demo.deb", "/temp/qor-pkg/sys-1"},
        {"https://center.test/files/demo_1.0.qor.gpg", "demo_1.0.qor.gpg", "https://center.test/files"},
        {"https://center.test/dir/", "dir", "https://center.test/dir"},  // the base ignores a trailing "/"
        {"/demo.deb", "demo.deb", "/"},
        {"demo.deb", "demo.deb", "."},
        {"a//b", "b", "a/"},  // the directory name is not tidied
        {"///", "/", "//"},
        {"/", "/", "/"},
        {"", ".", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BaseName(c.in), c.base) << c.in;
        // DirName is everything before the last "/", or "/" when only the leading slash precedes
        // it and "." when there is no slash; so "a//b" keeps "a/".
        EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    }
}

TEST(CleanPath, IsLexical) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"/var/lib/qor-pkg//a/./b/", "/var/lib/qor-pkg/a/b"},
        {"/out/../x", "/x"},
        {"/out/a/../../../x", "/x"},
        {"/..", "/"},
        {"a/../../b", "../b"},
        {"", "."},
        {"./", "."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPath, JoinsThenTidies) {
    struct Case {
        std::string dir, name, want;
    } cases[] = {
        {"/usr/share/qor-applications", "demo.png", "/usr/share/qor-applications/demo.png"},
        {"/usr/share/qor-applications", "../../../etc/passwd", "/etc/passwd"},
        {"/usr/share/qor-applications", "/demo.png", "/usr/share/qor-applications/demo.png"},
        {"/usr/share/qor-applications", "", "/usr/share/qor-applications"},
        {"/var/lib/qor-pkg/", "./x/../lock", "/var/lib/qor-pkg/lock"},
        {"", "x", "/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

}  // namespace
}  // namespace qor::util
