// qor-pkg update against catalogue archives that cannot or must not be unpacked whole: a state
// partition too small or running out, decompression bombs, absurd depths, names that clean to the
// catalogue's. A failed update leaves the previous catalogue byte for byte and no staging behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::test {
namespace {

const std::string kState = "/var/lib/qor-pkg";
const std::string kCatalogue = "/var/lib/qor-pkg/appcenter.json";
const std::string kUnzipFailed = "qor-pkg update failed: unzip file cache.zip failed！\n";
const std::string kArchive = "/temp/qor-pkg/cache.zip";

// A file system of its own on the state directory, as a device with a small state partition has.
class StatePartition {
  public:
    explicit StatePartition(const std::string& options) {
        std::filesystem::create_directories(kState);
        mounted_ = ::mount("qor-state", kState.c_str(), "tmpfs", 0, ("mode=0755," + options).c_str()) == 0;
    }
    ~StatePartition() {
        if (mounted_)
            ::umount2(kState.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    static uint64_t Free() {
        struct statvfs st {};
        ::statvfs(kState.c_str(), &st);
        return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }

  private:
    bool mounted_ = false;
};

class UpdateArchiveTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(InstallTestCa());
        ASSERT_TRUE(center.Started());
        WriteFile("/etc/apt/qor_sources.list", center.BaseUrl() + "\n");
        ASSERT_TRUE(WritePlatformInfo(PlatformJson(SamplePlatform())));
    }

    // A successful update of a small catalogue: the state a failed update must leave as it is.
    void GoodUpdate() {
        CatalogueSpec small;
        small.apps = 3;
        small.prefix = "old";
        center.SetCatalogue(MakeCatalogue(small));
        RunResult r = RunTool({"update"});
        ASSERT_TRUE(r.out.ends_with("qor-pkg update successfully\n")) << r.out;
        before_ = ReadFile(kCatalogue);
        names_ = ListDir(kState);
    }

    // The center's next archive: these bytes.
    void Serve(const Result<std::string>& archive) {
        ASSERT_TRUE(archive) << archive.error().text;
        center.SetArchiveBytes(*archive);
    }

    // The update fails after saying why (`cause`, a part of its line), and changes nothing.
    void ExpectRefused(const std::string& cause) {
        RunResult r = RunTool({"update"});
        EXPECT_EQ(r.status, 0);
        ASSERT_TRUE(r.out.ends_with(kUnzipFailed)) << r.out;
        std::string body = r.out.substr(0, r.out.size() - kUnzipFailed.size());
        std::string said = body.substr(body.rfind('\n', body.size() - 2) + 1);
        EXPECT_NE(said.find(cause), std::string::npos) << said;
        EXPECT_EQ(ReadFile(kCatalogue), before_);
        EXPECT_EQ(ListDir(kState), names_) << "no staging is left behind";
        EXPECT_FALSE(PathExists(kArchive));
    }

    FakeCenter center;
    std::string before_;
    std::vector<std::string> names_;
};

TEST_F(UpdateArchiveTest, AStatePartitionTooSmallKeepsTheOldCatalogue) {
    StatePartition partition("size=1m");
    ASSERT_TRUE(partition.Mounted());
    GoodUpdate();
    CatalogueSpec big;
    big.apps = 4000;
    const std::string json = MakeCatalogueJson(big);
    ASSERT_GT(json.size(), 1u << 20);
    Serve(ZipBuilder().File("appcenter.json", json).Build());
    ExpectRefused("/temp/qor-pkg/cache.zip: its entries take " + std::to_string(json.size()) +
                  " bytes unpacked, and ");
}

TEST_F(UpdateArchiveTest, AStatePartitionThatFillsKeepsTheOldCatalogue) {
    // Room for the bytes, none for the files: the unpacking runs into a full disk part of the way.
    StatePartition partition("size=8m,nr_inodes=16");
    ASSERT_TRUE(partition.Mounted());
    GoodUpdate();
    ZipBuilder zip;
    zip.File("appcenter.json", center.CatalogueJson());
    for (int i = 0; i < 40; ++i)
        zip.File("icons/icon-" + std::to_string(i) + ".png", "PNG");
    Serve(zip.Build());
    ExpectRefused(": No space left on device");
}

TEST_F(UpdateArchiveTest, ADecompressionBombIsRefusedWhole) {
    StatePartition partition("size=16m");
    ASSERT_TRUE(partition.Mounted());
    GoodUpdate();
    auto bomb = ZipBuilder()
                    .File("appcenter.json", before_)
                    .File("icons/bomb.png", std::string(100 << 20, '\0'))
                    .Build();
    ASSERT_TRUE(bomb);
    ASSERT_LT(bomb->size(), 200u << 10);
    Serve(bomb);
    const uint64_t free = StatePartition::Free();
    ExpectRefused("bytes unpacked, and ");
    // Nothing of it was written: only the info log has grown.
    EXPECT_GE(StatePartition::Free() + (64 << 10), free);

    // Nor is an archive of more entries than any catalogue comes with.
    ZipBuilder many;
    many.File("appcenter.json", before_);
    for (int i = 0; i < 65535; ++i)
        many.File("e/" + std::to_string(i), "");
    Serve(many.Build());
    ExpectRefused("/temp/qor-pkg/cache.zip: 65536 entries, more than the 65535 an archive may hold");
}

TEST_F(UpdateArchiveTest, OnlyAWholeCatalogueThatParsesIsTaken) {
    GoodUpdate();
    const std::string json = MakeCatalogueJson(CatalogueSpec{});
    Serve(ZipBuilder().File("appcenter.json", json.substr(0, json.size() / 2)).Build());
    ExpectRefused("the archive's appcenter.json is no catalogue: ");
    Serve(ZipBuilder().File("icons/a.png", "PNG").Build());
    ExpectRefused("the archive holds no appcenter.json");
}

// Makes a chain of `depth` directories below dir, one descriptor at a time.
void MakeDeepTree(const std::string& dir, int depth) {
    std::filesystem::create_directories(dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
    }
    ::close(::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ::close(fd);
}

TEST_F(UpdateArchiveTest, AbsurdDepthsAreClearedAndRefused) {
    GoodUpdate();
    // What an archive could leave before depths were refused: the next update clears it away.
    MakeDeepTree(kState + "/deep", 30000);
    CatalogueSpec next;
    next.prefix = "next";
    center.SetCatalogue(MakeCatalogue(next));
    RunResult r = RunTool({"update"});
    ASSERT_TRUE(r.out.ends_with("qor-pkg update successfully\n"))
        << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    EXPECT_FALSE(PathExists(kState + "/deep"));
    EXPECT_EQ(ReadFile(kCatalogue), center.CatalogueJson() + "\n");

    before_ = ReadFile(kCatalogue);
    names_ = ListDir(kState);
    std::string name = "deep/";
    for (int i = 0; i < 30000; ++i)
        name += "d/";
    Serve(ZipBuilder().File("appcenter.json", before_).File(name + "x", "x").Build());
    ExpectRefused("/temp/qor-pkg/cache.zip: an entry lies 30001 directories deep, more than 32");
}

TEST_F(UpdateArchiveTest, TheCatalogueIsFoundByTheNameTheUnpackingGivesIt) {
    GoodUpdate();
    for (const std::string name : {"./appcenter.json", "/appcenter.json", "icons/../appcenter.json"}) {
        SCOPED_TRACE(name);
        CatalogueSpec next;
        next.prefix = "n" + std::to_string(name.size());
        const std::string json = MakeCatalogueJson(next);
        Serve(ZipBuilder().File(name, json).Build());
        RunResult r = RunTool({"update"});
        EXPECT_TRUE(r.out.ends_with("qor-pkg update successfully\n")) << r.out;
        EXPECT_EQ(ReadFile(kCatalogue), json + "\n");
    }
}

}  // namespace
}  // namespace qor::test
