/*
 * Tests unpacking of zip archives. UnzipFile writes each entry under a target directory with
 * chosen modes, skips names that leave it or pass through links, turns GB18030 names into UTF-8,
 * and refuses archives past the depth and entry bounds before writing anything. Inflating does the
 * same work but can send one named entry into a pipe that the calling thread reads, calling
 * StopReading and then Finish. Archives are built with libzip from names stored as raw bytes, so
 * every encoding and hostile name reaches the unpacker as given. Each test works in a fresh
 * scratch directory under umask 0.
 */
#include "internal/pkg/compress/zip.h"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/pkg/file/file.h"
#include "tests/support/capture.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"
#include "tests/support/umask.h"

namespace qor::compress {
namespace {

namespace fs = std::filesystem;
using test::FileMode;
using test::ListDir;
using test::PathExists;
using test::ReadFile;
using test::WriteFile;

// Encodes names the way an archive may store them in GB18030, in an output buffer of twice the
// input plus 8 bytes.
std::string ToGb18030(const std::string& utf8) {
    iconv_t cd = ::iconv_open("GB18030", "UTF-8");
    std::string in = utf8, out(utf8.size() * 2 + 8, '\0');
    char* ip = in.data();
    char* op = out.data();
    size_t il = in.size(), ol = out.size();
    if (::iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
        throw std::runtime_error("iconv");
    ::iconv_close(cd);
    // ol counts the bytes left unused, so out.size() - ol is the converted length.
    out.resize(out.size() - ol);
    return out;
}

struct Entry {
    std::string name;  // raw bytes as stored; a trailing "/" makes a directory entry
    std::string content;
};

// Writes an archive holding the entries in order, their names stored byte for byte.
void MakeZip(const std::string& path, const std::vector<Entry>& entries) {
    int err = 0;
    // ZIP_TRUNCATE starts each archive empty, even when a test rebuilds the same path.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        throw std::runtime_error("zip_open");
    for (const auto& e : entries) {
        if (e.name.ends_with("/")) {
            // Directory entries hold no data, and ZIP_FL_ENC_RAW keeps the name's bytes exactly as
            // given.
            zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
            continue;
        }
        // With freep 0 the source borrows the entry's bytes, which libzip reads at zip_close, so
        // entries must stay alive until then.
        zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
        zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(src);
            throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
        }
        // Stored, not deflated: a deflate state per entry makes the archive of 65,536 entries slow to build.
        if (e.content.empty())
            zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    // zip_close is where the archive is written, so errors in the data show up here.
    if (zip_close(za) != 0)
        throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
}

class UnzipTest : public testing::Test {
  protected:
    void SetUp() override {
        // Removed first as well, so leftovers from an earlier failed run cannot change the result.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    const std::string root_ = test::ScratchDir() + "/zip";
    const std::string zip_ = root_ + "/cache.zip";
    const std::string out_ = root_ + "/out";
    test::UmaskScope mask_{0};
};

TEST_F(UnzipTest, UnpacksFilesWithChineseNamesInUtf8) {
    const std::string big(1 << 20, 'z');  // larger than one copy buffer
    MakeZip(zip_, {
                      {"appcenter.json", "{\"origin\":\"https://center.test\"}"},
                      {"icons/", ""},
                      {"icons/demo.png", "png"},
                      {ToGb18030("中文目录/说明.txt"), "gb"},
                      {"中文.txt", "utf8"},
                      {"deep/a/b/big.bin", big},
                  });
    // The old file is longer than the new entry, so any of its bytes left past the JSON would show
    // in the check below.
    WriteFile(out_ + "/appcenter.json", std::string(200, 'o'));  // longer earlier content
    test::StdoutCapture quiet;
    ASSERT_TRUE(UnzipFile(zip_, out_));
    // Success prints nothing.
    EXPECT_EQ(quiet.Take(), "");

    EXPECT_EQ(ReadFile(out_ + "/appcenter.json"), "{\"origin\":\"https://center.test\"}");
    EXPECT_EQ(ReadFile(out_ + "/icons/demo.png"), "png");
    // The name stored in GB18030 comes out in UTF-8, the same as the one stored in UTF-8.
    EXPECT_EQ(ReadFile(out_ + "/中文目录/说明.txt"), "gb");
    EXPECT_EQ(ReadFile(out_ + "/中文.txt"), "utf8");
    EXPECT_EQ(ReadFile(out_ + "/deep/a/b/big.bin"), big);
    // With no modes given and umask 0, files get 0666 and directories 0777.
    EXPECT_EQ(FileMode(out_ + "/中文目录/说明.txt"), 0666u);
    EXPECT_EQ(FileMode(out_ + "/deep/a"), 0777u);
}

TEST_F(UnzipTest, ModesCanBeChosenForFilesRootMustTrust) {
    MakeZip(zip_, {{"icons/demo.png", "png"}, {"appcenter.json", "{}"}});
    ASSERT_TRUE(UnzipFile(zip_, out_, {.file = 0644, .dir = 0755}));
    // The target directory itself takes the dir mode too.
    EXPECT_EQ(FileMode(out_), 0755u);
    EXPECT_EQ(FileMode(out_ + "/icons"), 0755u);
    EXPECT_EQ(FileMode(out_ + "/appcenter.json"), 0644u);
}

TEST_F(UnzipTest, EntriesLeavingTheDirectoryAreSkipped) {
    MakeZip(zip_, {
                      {"../escape.txt", "x"},
                      {"a/../../escape2.txt", "x"},
                      {"/abs.txt", "inside"},  // a leading "/" only separates
                      {"..", "x"},
                      {"./", ""},
                      {"ok.txt", "ok"},
                      {"\xff\xfe.txt", "not GB18030 either"},
                  });
    ASSERT_TRUE(UnzipFile(zip_, out_));
    // Nothing lands beside out: only abs.txt, with its leading slash dropped, and ok.txt come out,
    // and the name valid in neither encoding is skipped.
    EXPECT_EQ(ListDir(root_), (std::vector<std::string>{"cache.zip", "out"}));
    EXPECT_EQ(ListDir(out_), (std::vector<std::string>{"abs.txt", "ok.txt"}));
    EXPECT_EQ(ReadFile(out_ + "/abs.txt"), "inside");
}

TEST_F(UnzipTest, NeverWritesThroughALinkInsideTheTarget) {
    WriteFile(root_ + "/victim", "secret");
    fs::create_directories(root_ + "/elsewhere");
    fs::create_directories(out_);
    // Links already inside the target, one to a directory outside it and one to a file outside it.
    fs::create_symlink(root_ + "/elsewhere", out_ + "/dirlink");
    fs::create_symlink(root_ + "/victim", out_ + "/filelink");
    MakeZip(zip_, {
                      {"dirlink/planted.txt", "evil"},
                      {"filelink", "evil"},
                      {"after.txt", "still unpacked"},
                  });
    // Both linked entries are skipped without failing the call, and the entries after them still
    // unpack.
    ASSERT_TRUE(UnzipFile(zip_, out_));
    EXPECT_EQ(ReadFile(root_ + "/victim"), "secret");
    EXPECT_TRUE(ListDir(root_ + "/elsewhere").empty());
    EXPECT_EQ(ReadFile(out_ + "/after.txt"), "still unpacked");
}

TEST_F(UnzipTest, OnlyAnArchiveThatCannotBeOpenedFails) {
    WriteFile(zip_, "this is not a zip archive");
    auto st = UnzipFile(zip_, out_);
    ASSERT_FALSE(st);
    // The error gives the archive path and libzip's reason.
    EXPECT_EQ(st.error().text, "open " + zip_ + ": Not a zip archive");
    EXPECT_FALSE(UnzipFile(root_ + "/missing.zip", out_));
    // A failed open leaves no target directory behind.
    EXPECT_FALSE(PathExists(out_));

    // An entry that cannot be written (a directory stands in its place) does not stop the rest.
    fs::create_directories(out_ + "/taken");
    MakeZip(zip_, {{"taken", "x"}, {"next.txt", "n"}});
    // Without strict, an entry that cannot be written is passed over and the call still succeeds.
    ASSERT_TRUE(UnzipFile(zip_, out_));
    EXPECT_EQ(ReadFile(out_ + "/next.txt"), "n");
}

TEST_F(UnzipTest, StrictUnpackingFailsOnTheFirstEntryThatCannotBeWritten) {
    fs::create_directories(out_ + "/taken");
    fs::create_directories(root_ + "/elsewhere");
    fs::create_symlink(root_ + "/elsewhere", out_ + "/dirlink");
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string error;
    };
    const Case cases[] = {
        {"a directory in the way", {{"taken", "x"}, {"next.txt", "n"}}, "open \"taken\": Is a directory"},
        {"a link in the way",
         {{"dirlink/planted.txt", "evil"}},
         "open \"dirlink/planted.txt\": Not a directory"},
        // Names come from the archive: errors show them quoted, control characters and all.
        {"a name with an escape", {{"dirlink/\x1b[2J", "x"}}, "open \"dirlink/\\x1b[2J\": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeZip(zip_, c.entries);
        // With strict, the first entry that cannot be written ends the call with its error.
        auto st = UnzipFile(zip_, out_, {.strict = true});
        ASSERT_FALSE(st);
        // Checked as a prefix, since the error may carry more after it.
        EXPECT_TRUE(st.error().text.starts_with(c.error)) << st.error().text;
    }
    // next.txt follows the failing entry, so strict unpacking stopped before it.
    EXPECT_FALSE(PathExists(out_ + "/next.txt"));
    EXPECT_TRUE(ListDir(root_ + "/elsewhere").empty());
}

// Unpacks zip into out with the entry at divert written to a pipe; read: what this thread does with
// the pipe's reading end.
Status UnzipDiverted(const std::string& zip, const std::string& out, const std::string& divert,
                     const std::function<void(int)>& read) {
    file::Fd archive(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    Inflating inflating(archive.get(), zip, out, {.strict = true, .divert = divert});
    // If the unpacking did not start, Finish alone gives the result.
    if (!inflating.started())
        return inflating.Finish();
    // The reader runs on this thread while the entry is inflated into the pipe, so an entry larger
    // than the pipe can flow through.
    read(inflating.reader());
    inflating.StopReading();
    return inflating.Finish();
}

std::string ReadAll(int fd) {
    std::string all;
    char buf[65536];
    // Reads until end of file; a read error also ends the loop.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    return all;
}

TEST_F(UnzipTest, TheDivertedEntryIsInflatedIntoTheDescriptorAndNotWritten) {
    std::string big(3 << 20, 'x');  // more than any pipe holds: written as it is read
    // A letter every 4099 bytes, so misplaced or repeated chunks would not compare equal.
    for (size_t i = 0; i < big.size(); i += 4099)
        big[i] = static_cast<char>('a' + i % 26);
    MakeZip(zip_, {{"icons/a.png", "png"}, {"appcenter.json", big}, {"z.txt", "z"}});
    std::string got;
    auto st = UnzipDiverted(zip_, out_, "appcenter.json", [&](int fd) { got = ReadAll(fd); });
    ASSERT_TRUE(st) << st.error().text;
    // == under EXPECT_TRUE, printing only the size, keeps a 3 MiB mismatch out of the log.
    EXPECT_TRUE(got == big) << got.size();
    EXPECT_FALSE(PathExists(out_ + "/appcenter.json"));
    EXPECT_EQ(ReadFile(out_ + "/icons/a.png"), "png");
    EXPECT_EQ(ReadFile(out_ + "/z.txt"), "z");

    // Entries below its name would clash with it unpacked: nothing is diverted, and the unpacking
    // meets the clash as it always did.
    MakeZip(zip_, {{"appcenter.json", "{}"}, {"appcenter.json/x", "x"}});
    fs::remove_all(out_);
    // The reader still runs but reads nothing, so got, left at big by the run above, becomes
    // empty.
    st = UnzipDiverted(zip_, out_, "appcenter.json", [&](int fd) { got = ReadAll(fd); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text.starts_with("open \"appcenter.json/x\": Not a directory")) << st.error().text;
    EXPECT_EQ(got, "");

    // A reader that stops early ends the unpacking there, with the pipe's error.
    MakeZip(zip_, {{"appcenter.json", big}, {"z.txt", "z"}});
    fs::remove_all(out_);
    // A reader that takes nothing: writing the diverted entry meets a broken pipe, and the
    // unpacking stops before z.txt.
    st = UnzipDiverted(zip_, out_, "appcenter.json", [](int) {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("Broken pipe"), std::string::npos) << st.error().text;
    EXPECT_FALSE(PathExists(out_ + "/z.txt"));
}

TEST_F(UnzipTest, ArchivesBeyondTheBoundsAreRefusedBeforeAnythingIsWritten) {
    std::string deep;
    // kMaxZipDepth + 1 copies of "d/": with a bound of 32 the entry lies 33 directories deep.
    for (size_t i = 0; i <= kMaxZipDepth; ++i)
        deep += "d/";
    MakeZip(zip_, {{"first.txt", "1"}, {deep + "x", "x"}});
    auto st = UnzipFile(zip_, out_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, zip_ + ": an entry lies 33 directories deep, more than 32");
    // first.txt comes before the deep entry, yet nothing is written, so the bound is checked
    // across the whole archive first.
    EXPECT_FALSE(PathExists(out_));

    // Just within the bound is fine.
    MakeZip(zip_, {{deep.substr(2) + "x", "x"}});
    // Dropping one "d/" leaves 32 directories, exactly the bound.
    ASSERT_TRUE(UnzipFile(zip_, out_));
    EXPECT_EQ(ReadFile(out_ + "/" + deep.substr(2) + "x"), "x");
    fs::remove_all(out_);

    std::vector<Entry> many;
    // kMaxZipEntries + 1 entries, 65536 by the error below; they are empty, so they are stored
    // rather than deflated and the archive builds quickly.
    for (int i = 0; i <= kMaxZipEntries; ++i)
        many.push_back({"e/" + std::to_string(i), ""});
    MakeZip(zip_, many);
    st = UnzipFile(zip_, out_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, zip_ + ": 65536 entries, more than the 65535 an archive may hold");
    EXPECT_FALSE(PathExists(out_));
}

TEST(ConvertChinese, DecodesGb18030AndLeavesUtf8Alone) {
    auto gb = ConvertChinese(ToGb18030("说明 €"));
    ASSERT_TRUE(gb) << gb.error().text;
    EXPECT_EQ(*gb, "说明 €");
    // Text already valid in UTF-8 is returned unchanged, and empty input stays empty.
    EXPECT_EQ(ConvertChinese("说明.txt").value(), "说明.txt");
    EXPECT_EQ(ConvertChinese("").value(), "");
    // Bytes valid in neither encoding fail with iconv's reason.
    auto bad = ConvertChinese("\xff\xfe");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "iconv: Invalid or incomplete multibyte or wide character");
}

}  // namespace
}  // namespace qor::compress
