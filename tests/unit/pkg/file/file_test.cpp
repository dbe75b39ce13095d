/*
 * Exercises the file helpers behind the tool's state and package records: existence checks,
 * creating and reading files, copying, atomic replacement, removal by name rules, and private
 * temporary directories. Every path goes through P(), so each case stays inside its own fresh
 * directory. Many cases compare the exact text printed to standard output through StdoutCapture.
 * Several plant symbolic links to show that a write or a removal acts on the link itself and
 * leaves its target alone.
 */
#include "internal/pkg/file/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/capture.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"

namespace qor::file {
namespace {

namespace fs = std::filesystem;
using test::FileMode;
using test::ListDir;
using test::PathExists;
using test::ReadFile;
using test::WriteFile;

// Each test works in a fresh directory with the creation mask the tool runs with.
class FileTest : public test::FreshDirTest {};

TEST_F(FileTest, ExistsFollowsLinks) {
    fs::create_symlink(P("nowhere"), P("dangling"));
    fs::create_directory(P("d"));
    // Exists follows links, so a link to a missing target counts as absent, just like a name that
    // was never created.
    EXPECT_FALSE(Exists(P("dangling")));
    EXPECT_TRUE(Exists(P("d")));
    EXPECT_FALSE(Exists(P("missing")));
}

TEST_F(FileTest, CreateFileMakesParentsAndLeavesExistingFilesAlone) {
    // The parents a and b are created along the way. The file gets mode 0644 and each new parent
    // gets 0755.
    ASSERT_TRUE(CreateFile(P("a/b/sources.list")));
    EXPECT_EQ(ReadFile(P("a/b/sources.list")), "");
    // Root trusts what it reads there: nobody else may change it.
    EXPECT_EQ(FileMode(P("a/b/sources.list")), 0644u);
    EXPECT_EQ(FileMode(P("a")), 0755u);

    WriteFile(P("kept"), "content\n");
    // A second call on a file that already exists succeeds and does not truncate it.
    ASSERT_TRUE(CreateFile(P("kept")));
    EXPECT_EQ(ReadFile(P("kept")), "content\n");
}

TEST_F(FileTest, ReadLineTrimsEveryPieceAndKeepsTheLastOne) {
    // Content is split at every newline and each piece is trimmed of surrounding whitespace, a
    // trailing carriage return included. A final newline therefore yields an empty last piece:
    // "a\nb\n" gives three entries, and empty content gives one empty entry.
    struct Case {
        std::string content;
        std::vector<std::string> want;
    } cases[] = {
        {"a\nb\n", {"a", "b", ""}},
        {"a\nb", {"a", "b"}},
        {"", {""}},
        {"  https://center.test \r\n\t\n", {"https://center.test", "", ""}},
    };
    for (const auto& c : cases) {
        WriteFile(P("f"), c.content);
        auto lines = ReadLine(P("f"));
        ASSERT_TRUE(lines) << lines.error().text;
        EXPECT_EQ(*lines, c.want) << testing::PrintToString(c.content);
    }
    auto missing = ReadLine(P("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "open " + P("missing") + ": No such file or directory");
    EXPECT_FALSE(ReadLine(dir_));  // a directory opens but cannot be read
}

TEST_F(FileTest, ReadFirstLine) {
    // A first line of 64 KiB minus one byte is returned whole. One byte more, as in the last case,
    // gives an empty line rather than an error.
    const std::string longest(64 * 1024 - 1, 'x');
    // A line ends at the first \n, and one trailing \r is dropped. Content with no newline is
    // itself the line.
    struct Case {
        std::string content, want;
    } cases[] = {
        {"pkg\r\nsecond\n", "pkg"},
        {"pkg", "pkg"},
        {"pkg\r", "pkg"},
        {"", ""},
        {"\nsecond", ""},
        {longest + "\nsecond", longest},
        {std::string(64 * 1024, 'x') + "\n", ""},  // longer than a line may be
    };
    for (const auto& c : cases) {
        WriteFile(P("f"), c.content);
        auto line = ReadFirstLine(P("f"));
        ASSERT_TRUE(line) << line.error().text;
        EXPECT_EQ(*line, c.want) << testing::PrintToString(c.content.substr(0, 20));
    }
    EXPECT_FALSE(ReadFirstLine(P("missing")));
}

TEST_F(FileTest, MoveFileCopiesIntoANewDirectory) {
    const std::string data(300 * 1024, 'q');  // more than one copy buffer
    WriteFile(P("src.deb"), data);
    // MoveFile copies into dir/name and creates sys-1 and inner as needed. The new file comes out
    // 0666 and the directories 0777.
    ASSERT_TRUE(MoveFile(P("src.deb"), P("sys-1/inner"), "pkg.deb"));
    EXPECT_EQ(ReadFile(P("sys-1/inner/pkg.deb")), data);
    EXPECT_EQ(FileMode(P("sys-1/inner/pkg.deb")), 0666u);
    EXPECT_EQ(FileMode(P("sys-1")), 0777u);
    EXPECT_EQ(ReadFile(P("src.deb")), data) << "the source stays";

    // An existing, longer target is replaced, not overlaid.
    WriteFile(P("short"), "new");
    WriteFile(P("sys-1/inner/pkg.deb"), "old old old");
    // Writing "new" over the 11-byte file must truncate it; an overlay would leave "new old old".
    ASSERT_TRUE(MoveFile(P("short"), P("sys-1/inner"), "pkg.deb"));
    EXPECT_EQ(ReadFile(P("sys-1/inner/pkg.deb")), "new");
}

TEST_F(FileTest, SaveUploadedFileLogsAMissingSource) {
    test::StdoutCapture out;
    // A missing source prints a notice naming it before the open error is returned, and no target
    // is created.
    auto st = SaveUploadedFile(P("missing.deb"), P("target.deb"));
    EXPECT_EQ(out.Take(), "local file not found. localFilePath: " + P("missing.deb") + "\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + P("missing.deb") + ": No such file or directory");
    EXPECT_FALSE(PathExists(P("target.deb")));
}

TEST_F(FileTest, WriteTruncateFileAddsOneLineEnd) {
    // Empty content still gets a line end, which gives a one-byte file with mode 0777.
    ASSERT_TRUE(WriteTruncateFile(P("last_operate.log"), ""));
    EXPECT_EQ(ReadFile(P("last_operate.log")), "\n");
    EXPECT_EQ(FileMode(P("last_operate.log")), 0777u);

    WriteFile(P("old"), "a much longer earlier content\n");
    // The newline is added even when the content already ends in one, so "a\nb\n" becomes
    // "a\nb\n\n". The longer earlier content is truncated away.
    ASSERT_TRUE(WriteTruncateFile(P("old"), "a\nb\n"));
    EXPECT_EQ(ReadFile(P("old")), "a\nb\n\n");

    // A missing parent directory is an error here; unlike CreateFile, this call creates no
    // parents.
    EXPECT_FALSE(WriteTruncateFile(P("no/such/dir/f"), "x"));
}

TEST_F(FileTest, RemoveChildFileWithoutDirTakesOnlyTheToolsEntries) {
    // Entries named like sys-shell.log, sys-1234 and sys-link, along with lock, are removed.
    // cache.zip and keep stay. A matching directory goes together with its contents.
    WriteFile(P("t/sys-shell.log"), "log");
    WriteFile(P("t/sys-1234/pkg/deep.deb"), "deb");
    WriteFile(P("t/lock"), "");
    WriteFile(P("t/cache.zip"), "zip");
    WriteFile(P("t/keep"), "keep");
    // A link among the tool's names goes itself; what it points at stays.
    WriteFile(P("outside/precious"), "p");
    fs::create_symlink(P("outside"), P("t/sys-link"));

    test::StdoutCapture out;
    RemoveChildFileWithoutDir(P("t"));
    // A successful clearing prints nothing.
    EXPECT_EQ(out.Take(), "");
    EXPECT_EQ(ListDir(P("t")), (std::vector<std::string>{"cache.zip", "keep"}));
    EXPECT_EQ(ReadFile(P("outside/precious")), "p");
}

TEST_F(FileTest, RemoveChildFileWithoutDirLogsAMissingDirectory) {
    test::StdoutCapture out;
    RemoveChildFileWithoutDir(P("missing"));
    // An unreadable directory is only reported on standard output; this call returns no status.
    EXPECT_EQ(out.Take(), "Error reading directory by remove children file! error: open " + P("missing") +
                              ": No such file or directory\n");
}

TEST_F(FileTest, RemoveChildFileFromDirTakesThePackagesOwnRecordsOnly) {
    // Its own: "<name>.<record>" and "<name>:<arch>.<record>". Another package's whose name begins
    // with the name and a dot (foo.tools), or anything that is no dpkg record, stays.
    for (auto n : {"foo.list", "foo.postinst", "foo:arm64.md5sums", "foo.tools.list", "foo.tools.md5sums",
                   "foo.d", "foo:x.y.list", "libfoo.list", "foo", "foobar.list", "bar.list"})
        WriteFile(P(n), "");
    test::StdoutCapture out;
    // Of the eleven names written, three go: foo.list, foo.postinst and foo:arm64.md5sums.
    RemoveChildFileFromDir(dir_, "foo");
    // The message names the fixed /var/lib/dpkg/info path even though the directory passed is
    // dir_.
    EXPECT_EQ(out.Take(), "delete foo dpkg info from /var/lib/dpkg/info successfully!\n");
    EXPECT_EQ(ListDir(dir_),
              (std::vector<std::string>{"bar.list", "foo", "foo.d", "foo.tools.list", "foo.tools.md5sums",
                                        "foo:x.y.list", "foobar.list", "libfoo.list"}));

    // Nothing matching still reports success; an empty name matches nothing (not every ".x").
    WriteFile(P(".hidden"), "");
    test::StdoutCapture again;
    // With an empty name the message holds two spaces in a row, and .hidden survives.
    RemoveChildFileFromDir(dir_, "");
    RemoveChildFileFromDir(dir_, "zeta");
    EXPECT_EQ(again.Take(),
              "delete  dpkg info from /var/lib/dpkg/info successfully!\n"
              "delete zeta dpkg info from /var/lib/dpkg/info successfully!\n");
    EXPECT_TRUE(PathExists(P(".hidden")));
}

TEST_F(FileTest, RemoveChildFileFromDirStopsAtTheFirstFailure) {
    // a non-empty directory: a single remove cannot take it
    WriteFile(P("foo.conffiles/inside"), "");
    WriteFile(P("foo.list"), "");
    WriteFile(P("foo.clilibs"), "");
    test::StdoutCapture out;
    RemoveChildFileFromDir(dir_, "foo");
    // Only the failure is printed; no success line follows for the entries that were removed
    // before it.
    EXPECT_EQ(out.Take(), "delete foo.conffiles dpkg info from /var/lib/dpkg/info failed! err: remove " +
                              P("foo.conffiles") + ": Directory not empty\n");
    // Byte order: foo.clilibs went before the failure, foo.list after it was not reached.
    EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"foo.conffiles", "foo.list"}));
}

TEST_F(FileTest, RemoveChildFileWithoutDirAndFilenameKeepsTheNamedEntries) {
    WriteFile(P("state/lock"), "");
    WriteFile(P("state/qor_pkg_info.log"), "info");
    WriteFile(P("state/last_operate.log"), "last");
    WriteFile(P("state/appcenter.json"), "{}");
    WriteFile(P("state/icons/a/b.png"), "png");
    WriteFile(P("outside/precious"), "p");
    fs::create_symlink(P("outside"), P("state/link"));

    test::StdoutCapture out;
    // Every entry not in the keep list is removed, directories with their contents included. The
    // link is removed rather than followed, so outside/precious stays. Success prints nothing and
    // returns an ok status.
    auto st =
        RemoveChildFileWithoutDirAndFilename(P("state"), {"lock", "qor_pkg_info.log", "last_operate.log"});
    EXPECT_EQ(out.Take(), "");
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(ListDir(P("state")),
              (std::vector<std::string>{"last_operate.log", "lock", "qor_pkg_info.log"}));
    EXPECT_EQ(ReadFile(P("outside/precious")), "p");

    test::StdoutCapture missing;
    // A missing directory is both printed and returned as a failure, even with an empty keep list.
    EXPECT_FALSE(RemoveChildFileWithoutDirAndFilename(P("missing"), {}));
    EXPECT_EQ(missing.Take(), "Error reading directory by remove children file! error: open " + P("missing") +
                                  ": No such file or directory\n");
}

TEST_F(FileTest, RemoveAllNeverFollowsLinks) {
    WriteFile(P("outside/precious"), "p");
    WriteFile(P("tree/a/b/c"), "");
    fs::create_symlink(P("outside"), P("tree/a/link"));
    fs::create_symlink(P("outside/precious"), P("file-link"));
    // RemoveAll deletes the tree without entering tree/a/link, removes file-link as a link, and
    // treats a missing path as success.
    ASSERT_TRUE(RemoveAll(P("tree")));
    ASSERT_TRUE(RemoveAll(P("file-link")));
    ASSERT_TRUE(RemoveAll(P("missing")));
    EXPECT_FALSE(PathExists(P("tree")));
    EXPECT_FALSE(fs::is_symlink(P("file-link")));
    EXPECT_EQ(ReadFile(P("outside/precious")), "p");
}

TEST_F(FileTest, RemoveAllHoldsOneDescriptorHoweverDeepTheTree) {
    // 30,000 directories deep, and wide on the way: far more levels than descriptors to hold.
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(::mkdirat(fd, "deep", 0755), 0);
    // Each level is opened by a relative name from the level before, and the previous descriptor
    // is closed right away, so building the tree holds at most two descriptors. A file named side
    // is added every 1000 levels to give the tree width.
    for (int i = 0; i < 30000; ++i) {
        int next = ::openat(fd, i == 0 ? "deep" : "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
        if (i % 1000 == 0)
            ::close(::openat(fd, "side", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    ::close(fd);
    struct rlimit before {};
    ::getrlimit(RLIMIT_NOFILE, &before);
    struct rlimit few = before;
    // With only 64 descriptors allowed, a removal that kept one descriptor open per level would
    // fail long before reaching 30,000 levels.
    few.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    Status removed = RemoveAll(P("deep"));
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_FALSE(PathExists(P("deep")));
}

TEST_F(FileTest, CreateFreshReplacesALinkInsteadOfWritingThroughIt) {
    WriteFile(P("victim"), "secret");
    fs::create_symlink(P("victim"), P("sys-shell.log"));
    // CreateFresh removes whatever holds the name and creates a new file. The write therefore
    // lands in a new sys-shell.log, and victim keeps its content.
    auto fd = CreateFresh(P("sys-shell.log"), O_RDWR | O_TRUNC, 0666);
    ASSERT_TRUE(fd) << fd.error().text;
    ASSERT_TRUE(WriteAll(fd->get(), "mine", P("sys-shell.log")));
    EXPECT_EQ(ReadFile(P("victim")), "secret");
    EXPECT_FALSE(fs::is_symlink(P("sys-shell.log")));
    EXPECT_EQ(ReadFile(P("sys-shell.log")), "mine");
    EXPECT_EQ(FileMode(P("sys-shell.log")), 0666u);

    // An old file of that name is not reused (someone else may hold it open).
    auto again = CreateFresh(P("sys-shell.log"), O_RDWR, 0666);
    ASSERT_TRUE(again);
    // The second call passes no O_TRUNC, yet the file reads empty, which shows that a new file
    // replaced the old one.
    EXPECT_EQ(ReadFile(P("sys-shell.log")), "");

    // Whatever holds the name goes, a directory with what it holds included; a link inside it
    // is removed, never followed.
    WriteFile(P("a-dir/inner/file"), "x");
    fs::create_symlink(P("victim"), P("a-dir/inner/link"));
    // a-dir and its inner tree are removed, and a regular file with mode 0644 takes the name.
    auto replaced = CreateFresh(P("a-dir"), O_RDWR, 0644);
    ASSERT_TRUE(replaced) << replaced.error().text;
    EXPECT_TRUE(fs::is_regular_file(P("a-dir")));
    EXPECT_EQ(FileMode(P("a-dir")), 0644u);
    EXPECT_EQ(ReadFile(P("victim")), "secret");
}

TEST_F(FileTest, WriteFileAtomicReplacesWholeAndLeavesNoTemporaryFile) {
    WriteFile(P("victim"), "secret");
    fs::create_symlink(P("victim"), P("appcenter.json"));
    // The link named appcenter.json is replaced by a regular file, not written through.
    ASSERT_TRUE(WriteFileAtomic(P("appcenter.json"), "{\"origin\":\"x\"}", 0644));
    EXPECT_FALSE(fs::is_symlink(P("appcenter.json")));
    EXPECT_EQ(ReadFile(P("appcenter.json")), "{\"origin\":\"x\"}");
    EXPECT_EQ(FileMode(P("appcenter.json")), 0644u);
    EXPECT_EQ(ReadFile(P("victim")), "secret");

    // A reader holding the old file keeps the old content whole.
    int reader = ::open(P("appcenter.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(WriteFileAtomic(P("appcenter.json"), "new", 0644));
    char buf[64] = {};
    // The descriptor opened on the old file still reads 14 bytes, the length of {"origin":"x"}.
    // The old file was therefore replaced, not rewritten.
    EXPECT_EQ(::read(reader, buf, sizeof buf), 14);
    ::close(reader);
    EXPECT_EQ(ReadFile(P("appcenter.json")), "new");
    // Only the target and victim remain, so no temporary file is left behind.
    EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"appcenter.json", "victim"}));

    // A missing parent directory makes the call fail.
    EXPECT_FALSE(WriteFileAtomic(P("missing/appcenter.json"), "x", 0644));
}

// The temporaries the tool makes are known again by their template: what a killed run left is
// cleared by that, and only that.
TEST_F(FileTest, TemporariesFitTheTemplateTheyWereMadeFrom) {
    const std::string target = P("appcenter.json");
    // While they are open, the AtomicFile and the TempDir each leave one entry in dir_. The atomic
    // file's temporary is expected first and the directory second.
    auto open = AtomicFile::Create(target, 0644);
    ASSERT_TRUE(open);
    auto dir = TempDir::Make(P(".update-XXXXXX"));
    ASSERT_TRUE(dir);
    std::vector<std::string> made = ListDir(dir_);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(FitsTemplate(made[0], AtomicFile::Template(target))) << made[0];
    EXPECT_TRUE(FitsTemplate(made[1], P(".update-XXXXXX"))) << made[1];
    // A name fits only its own template.
    EXPECT_FALSE(FitsTemplate(made[1], AtomicFile::Template(target))) << made[1];

    const std::string pattern = "/var/lib/qor-pkg/.appcenter.json.XXXXXX";
    // A fitting name matches the template's last path component, with the X run replaced by the
    // same number of characters, as 000zZa is. Names that are too short or too long, contain a
    // dash or a slash, lack the leading dot, or change a letter all fail.
    for (const char* name : {".appcenter.json.AbC12", ".appcenter.json.AbC1234", ".appcenter.json.AbC12-",
                             ".appcenter.json.AbC1/3", "appcenter.json.AbC123", ".appcenter.jsox.AbC123",
                             ".appcenter.json.AbC1\xc3\xa9"})
        EXPECT_FALSE(FitsTemplate(name, pattern)) << name;
    EXPECT_TRUE(FitsTemplate(".appcenter.json.000zZa", pattern));
    // With no X in the template, even a name equal to its last component does not fit.
    EXPECT_FALSE(FitsTemplate("appcenter.json", "/var/lib/qor-pkg/appcenter.json"));
}

TEST_F(FileTest, ReadDirFileNamesLeavesOutDirectoriesButNotLinks) {
    WriteFile(P("b.json"), "{}");
    WriteFile(P("a.json"), "{}");
    fs::create_directory(P("c.json"));
    fs::create_symlink(P("c.json"), P("d.json"));  // a link to a directory is no directory itself
    fs::create_symlink(P("nowhere"), P("e.json"));
    // Entries are judged without following links. The link d.json and the dangling e.json are
    // kept, while the directory c.json is dropped. The result is sorted even though b.json was
    // written first.
    auto names = ReadDirFileNames(dir_);
    ASSERT_TRUE(names) << names.error().text;
    EXPECT_EQ(*names, (std::vector<std::string>{"a.json", "b.json", "d.json", "e.json"}));
    auto all = ReadDirNames(dir_);
    ASSERT_TRUE(all);
    // ReadDirNames lists all five entries, the directory included.
    EXPECT_EQ(all->size(), 5u);

    auto missing = ReadDirFileNames(P("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "open " + P("missing") + ": No such file or directory");
}

TEST_F(FileTest, TempDirIsPrivateAndGoesWithAllItHolds) {
    std::string made;
    {
        auto tmp = TempDir::Make(P(".work-XXXXXX"));
        ASSERT_TRUE(tmp) << tmp.error().text;
        made = tmp->path();
        EXPECT_TRUE(made.starts_with(P(".work-")));
        // The X run is replaced in place, so the made path keeps the template's length.
        EXPECT_EQ(made.size(), P(".work-XXXXXX").size());
        EXPECT_EQ(FileMode(made), 0700u);
        WriteFile(made + "/inner/file", "x");

        // Moved, it is removed once, by its new owner.
        TempDir owner = std::move(*tmp);
        EXPECT_EQ(owner.path(), made);
        EXPECT_TRUE(tmp->path().empty());
    }
    EXPECT_FALSE(PathExists(made));
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{});

    auto failed = TempDir::Make(P("missing/.work-XXXXXX"));
    ASSERT_FALSE(failed);
    // The error names the path with its X run already replaced, so only its start and end are
    // checked.
    EXPECT_TRUE(failed.error().text.starts_with("mkdir " + P("missing/.work-")));
    EXPECT_TRUE(failed.error().text.ends_with(": No such file or directory"));
}

}  // namespace
}  // namespace qor::file
