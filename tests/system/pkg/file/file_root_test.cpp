// The file helpers where they need root's powers: a read-only mount, and the temporary directory
// that only root's own may hold.
#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/capture.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"
#include "tests/support/umask.h"

namespace qor::file {
namespace {

namespace fs = std::filesystem;
using test::FileMode;
using test::ListDir;
using test::WriteFile;

// Each test works in a fresh directory with the creation mask the tool runs with.
class FileTest : public test::FreshDirTest {};

TEST_F(FileTest, RemoveChildFileWithoutDirAndFilenameStopsAtTheFirstFailure) {
    WriteFile(P("state/a"), "");
    WriteFile(P("state/c"), "");
    // A read-only file system below "b" makes its removal fail.
    fs::create_directories(P("state/b"));
    ASSERT_EQ(::mount("tmpfs", P("state/b").c_str(), "tmpfs", 0, nullptr), 0);
    WriteFile(P("state/b/inner"), "");
    ASSERT_EQ(::mount(nullptr, P("state/b").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    test::StdoutCapture out;
    auto st = RemoveChildFileWithoutDirAndFilename(P("state"), {});
    std::string printed = out.Take();
    ::umount(P("state/b").c_str());

    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "unlinkat " + P("state/b/inner") + ": Read-only file system");
    EXPECT_EQ(printed, "delete b failed! err: " + st.error().text + "\n");
    EXPECT_EQ(ListDir(P("state")), (std::vector<std::string>{"b", "c"}));
}

TEST_F(FileTest, EnsureTempDirMakesStickyDirectoriesWhateverTheMask) {
    test::UmaskScope strict(077);
    ASSERT_TRUE(EnsureTempDir());
    EXPECT_EQ(FileMode("/temp"), 0755u);
    struct stat st {};
    ASSERT_EQ(::stat("/temp/qor-pkg", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    // Existing directories are left as they are.
    ::chmod("/temp/qor-pkg", 0700);
    ASSERT_TRUE(EnsureTempDir());
    ASSERT_EQ(::stat("/temp/qor-pkg", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace qor::file
