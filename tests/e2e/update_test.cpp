// qor-pkg update against the fake package center, through the built binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tests/e2e/query_fixture.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::test {
namespace {

const std::string kState = "/var/lib/qor-pkg";
const std::string kCatalogue = "/var/lib/qor-pkg/appcenter.json";
const std::string kLocked = "The operation of \"qor-pkg\" is being locked.\n";

// The progress bar's frames ("\r" + line ... then one line end), cut out of an output.
std::string WithoutBar(const std::string& out, std::string* lastFrame = nullptr) {
    static const std::regex bar("(\r[^\r\n]*)+\n");
    std::smatch m;
    if (lastFrame && std::regex_search(out, m, bar)) {
        std::string frames = m.str();
        *lastFrame = frames.substr(frames.rfind('\r') + 1);
        lastFrame->pop_back();
    }
    return std::regex_replace(out, bar, "");
}

class UpdateTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(InstallTestCa());
        ASSERT_TRUE(center.Started());
        CatalogueSpec wanted;
        wanted.apps = 3;
        center.SetCatalogue(MakeCatalogue(wanted));
        WriteFile("/etc/apt/qor_sources.list", center.BaseUrl() + "/\n");
        ASSERT_TRUE(WritePlatformInfo(PlatformJson(SamplePlatform())));
    }

    std::string Head() const {
        return kLocked + "start to send update cache request\nFrom source: " + center.BaseUrl() +
               "\n \nRequest cache update successfully.\nfile url:" + center.CacheZipUrl() + "\n";
    }

    // A catalogue that an earlier update left.
    void HaveOldCatalogue() {
        WriteFile(kCatalogue, R"({"origin":"https://old.test","categories":null,"apps":[]})", 0644);
    }

    FakeCenter center;
};

TEST_F(UpdateTest, FullUpdateReplacesTheStateDirectory) {
    HaveOldCatalogue();
    WriteFile(kState + "/qor_pkg_process.log", "demo\n");
    WriteFile(kState + "/last_operate.log", "last\n");
    WriteFile(kState + "/stale/file", "x");
    ASSERT_TRUE(WritePlatformInfo(
        R"({"sn":"SN1","platform":"x","versionName":"3.1.0","buildNumber":"7","linuxVersion":"22.04"})"));

    RunResult r = RunTool({"update"});
    EXPECT_EQ(r.status, 0);
    std::string frame;
    EXPECT_EQ(WithoutBar(r.out, &frame), Head() + "qor-pkg update successfully\n") << r.out;
    // The catalogue archive is drawn 80 columns wide, full at the end.
    EXPECT_EQ(frame.size(), 80u) << frame;
    EXPECT_NE(frame.find("100.00%"), std::string::npos) << frame;

    EXPECT_EQ(ListDir(kState), (std::vector<std::string>{"appcenter.json", "appcenter.mark",
                                                         "last_operate.log", "lock", "qor_pkg_info.log"}));
    // The new catalogue was checked whole and put in the writer's own form: its mark says so, and
    // only root may change the mark.
    EXPECT_EQ(ReadFile(kCatalogue), center.CatalogueJson() + "\n");
    EXPECT_EQ(MarkLine(ReadFile(kCatalogueMark)), CatalogueMark(kCatalogue));
    EXPECT_EQ(FileMode(kCatalogueMark), 0644u);
    // No other user may change the catalogue that names root's package server.
    EXPECT_EQ(FileMode(kCatalogue), 0644u);
    EXPECT_EQ(ReadFile(kState + "/last_operate.log"), "last\n");
    EXPECT_FALSE(PathExists("/temp/qor-pkg/cache.zip"));
    EXPECT_EQ(FileMode("/temp"), 0755u);
    EXPECT_EQ(FileMode("/temp/qor-pkg"), 01777u);

    auto sent = center.Log().Matching("POST", kCacheUpdatePath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"currentQorVersion":"3.1.0.7","platform":"x-22.04-any"})");
    // Everything but the first line and the bar is in the info log too.
    std::string expectedLog = Head() + "qor-pkg update successfully\n";
    expectedLog.erase(expectedLog.find("start to send update cache request\n"), 35);
    EXPECT_EQ(ReadFile(kState + "/qor_pkg_info.log"), expectedLog);
}

// What the logrotate of the package leaves beside the info log is the log's history: an update
// keeps it, while anything else that is no state of the tool's goes.
TEST_F(UpdateTest, TheRotatedInfoLogsAreKept) {
    const std::vector<std::string> rotated = {"qor_pkg_info.log.1", "qor_pkg_info.log.2.gz",
                                              "qor_pkg_info.log.3.gz", "qor_pkg_info.log.4.gz"};
    for (const auto& name : rotated)
        WriteFile(kState + "/" + name, name + "\n");
    const std::vector<std::string> strangers = {"qor_pkg_info.log.1.bak", "qor_pkg_info.log.gz",
                                                "qor_pkg_info.log.x.gz", "qor_pkg_info.log."};
    for (const auto& name : strangers)
        WriteFile(kState + "/" + name, "x\n");
    RunResult r = RunTool({"update"});
    EXPECT_TRUE(r.out.ends_with("qor-pkg update successfully\n")) << r.out;
    for (const auto& name : rotated)
        EXPECT_EQ(ReadFile(kState + "/" + name), name + "\n") << name;
    for (const auto& name : strangers)
        EXPECT_FALSE(PathExists(kState + "/" + name)) << name;
}

// The archive is the center's; the state directory is the tool's. Of the archive only the catalogue
// is taken, whatever else it holds, and update says what it always said.
TEST_F(UpdateTest, OnlyTheCatalogueIsTakenFromTheArchive) {
    center.AddArchiveEntry("qor_pkg_process.log", "center-made\n");
    center.AddArchiveEntry("icons/app-00001.png", "PNG");
    center.AddArchiveEntry("big.bin", std::string(1 << 20, 'x'));
    center.AddArchiveEntry("lock", "");
    RunResult r = RunTool({"update"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(WithoutBar(r.out), Head() + "qor-pkg update successfully\n") << r.out;
    EXPECT_EQ(ListDir(kState),
              (std::vector<std::string>{"appcenter.json", "appcenter.mark", "lock", "qor_pkg_info.log"}));
    EXPECT_EQ(ReadFile(kCatalogue), center.CatalogueJson() + "\n");
    RunResult installing = RunTool({"installing", "app-00001"});
    EXPECT_EQ(installing.out.find("center-made"), std::string::npos) << installing.out;
}

// Show trusts the mark of the catalogue update checked, never one the archive brings, and a
// catalogue changed by hand after the update is checked whole again.
TEST_F(UpdateTest, TheMarkOfTheCheckedCatalogueIsTheToolsOwn) {
    CatalogueSpec wanted;
    wanted.apps = 3;
    center.SetCatalogue(MakeCatalogue(wanted));
    center.AddArchiveEntry("appcenter.mark", "forged\n");
    ASSERT_EQ(RunTool({"update"}).status, 0);
    EXPECT_EQ(MarkLine(ReadFile(kCatalogueMark)), CatalogueMark(kCatalogue));
    EXPECT_EQ(RunTool({"show", "app-00002", "-f", "Package"}).out, "app-00002\n");

    // Replaced by hand with a catalogue the decoder refuses (an entry the package is not in).
    std::string edited = ReadFile(kCatalogue);
    edited.insert(edited.rfind(']'), R"(,{"id":"x"})");
    WriteFile(kCatalogue, edited, 0644);
    EXPECT_NE(ReadFile(kCatalogueMark), CatalogueMark(kCatalogue));
    EXPECT_EQ(RunTool({"show", "app-00002", "-f", "Package"}).out,
              "Failed to get package list file. err: json: \"apps[3].id\" of CacheFileStruct: expected an "
              "integer, got a string\n");
}

TEST_F(UpdateTest, PartialUpdateSaysSo) {
    center.SetCacheUpdateMessage("2 apps are not available for this platform");
    RunResult r = RunTool({"-u"});
    std::string head = Head();
    head.insert(head.find("file url:"), "2 apps are not available for this platform\n");
    EXPECT_EQ(WithoutBar(r.out), head + "qor-pkg partially update successfully\n");
    EXPECT_EQ(ReadFile(kCatalogue), center.CatalogueJson() + "\n");
}

TEST_F(UpdateTest, GivenVersionAndPlatformAreSentAsTheyAre) {
    // Without platform information the given texts are all there is.
    std::filesystem::remove("/etc/opt/qorvix/qorsys");
    RunResult r = RunTool({"update", "-p", "2.1.0.7", "x-22.04-any"});
    EXPECT_EQ(WithoutBar(r.out), Head() + "qor-pkg update successfully\n");
    auto sent = center.Log().Matching("POST", kCacheUpdatePath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"currentQorVersion":"2.1.0.7","platform":"x-22.04-any"})");
}

TEST_F(UpdateTest, AFailedUpdateKeepsThePreviousCatalogue) {
    auto good = center.ArchiveBytes();
    ASSERT_TRUE(good);
    auto noCatalogue = ZipBuilder().File("other.json", "{}").Build();
    ASSERT_TRUE(noCatalogue);
    const std::string downloadFailed = "qor-pkg update failed: download file cache.zip failed！\n";
    const std::string unzipFailed = "qor-pkg update failed: unzip file cache.zip failed！\n";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string tail;
    };
    const Case cases[] = {
        {"archive 404", [&] { center.SetFault("GET", kCacheZipPath, Fault::NotFound()); }, downloadFailed},
        {"transfer broken off", [&] { center.SetFault("GET", kCacheZipPath, Fault::Drop(100)); },
         downloadFailed},
        {"not a zip", [&] { center.SetArchiveBytes("this is not an archive"); }, unzipFailed},
        {"truncated", [&] { center.SetArchiveBytes(good->substr(0, good->size() / 2)); }, unzipFailed},
        {"no catalogue inside", [&] { center.SetArchiveBytes(*noCatalogue); }, unzipFailed},
    };
    for (const Case& c : cases) {
        center.ClearFaults();
        c.arrange();
        HaveOldCatalogue();
        std::string before = ReadFile(kCatalogue);
        RunResult r = RunTool({"update"});
        EXPECT_EQ(r.status, 0);
        // A transfer that breaks off leaves its bar unfinished: the message follows its last frame.
        EXPECT_TRUE(r.out.starts_with(Head())) << c.name << "\n" << r.out;
        EXPECT_TRUE(r.out.ends_with(c.tail)) << c.name << "\n" << r.out;
        EXPECT_EQ(ReadFile(kCatalogue), before) << c.name;
        if (c.tail == unzipFailed) {
            EXPECT_FALSE(PathExists("/temp/qor-pkg/cache.zip")) << c.name;
        }
    }
}

TEST_F(UpdateTest, ServerRefusalsEndTheUpdateWithTheirMessage) {
    HaveOldCatalogue();
    std::string before = ReadFile(kCatalogue);
    Envelope refused;
    refused.code = 500;
    refused.message = "platform unknown";
    center.SetAnswer("POST", kCacheUpdatePath, refused);
    RunResult r = RunTool({"update"});
    EXPECT_EQ(r.out,
              kLocked + "start to send update cache request\nFrom source: " + center.BaseUrl() +
                  "\n \nError code is 500, and error message is \"platform unknown\"\nplatform unknown\n \n");

    // An answer that names no archive changes nothing either.
    Envelope noAddress;
    noAddress.data = "null";
    center.SetAnswer("POST", kCacheUpdatePath, noAddress);
    r = RunTool({"update"});
    EXPECT_TRUE(r.out.ends_with("Request cache update successfully.\n")) << r.out;
    EXPECT_EQ(ReadFile(kCatalogue), before);
    EXPECT_EQ(center.Log().Count("GET", kCacheZipPath), 0u);
}

TEST_F(UpdateTest, UnreachableSourcesAreSkipped) {
    std::string dead;
    {
        FakeCenter gone;
        dead = gone.BaseUrl();
    }
    WriteFile("/etc/apt/qor_sources.list", dead + "\n" + center.BaseUrl() + "\n");
    RunResult r = RunTool({"update"});
    std::string out = WithoutBar(r.out);
    std::string ping = "Error ping qor source! error:";
    ASSERT_NE(out.find(ping), std::string::npos) << out;
    EXPECT_EQ(out.find(ping), out.rfind(ping)) << "one message, for the dead line only";
    EXPECT_NE(out.find("From source: " + center.BaseUrl() + "\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("qor-pkg update successfully\n")) << out;
}

TEST_F(UpdateTest, AnUntrustedSourceIsNotUsed) {
    CenterOptions options;
    options.cert = CertKind::Expired;
    FakeCenter expired(options);
    ASSERT_TRUE(expired.Started());
    WriteFile("/etc/apt/qor_sources.list", expired.BaseUrl() + "\n");
    RunResult r = RunTool({"update"});
    EXPECT_NE(r.out.find("Error ping qor source! error:"), std::string::npos) << r.out;
    // The shipped default is tried instead (on this sandbox it is a closed port of this machine).
    EXPECT_NE(r.out.find("From source: https://pkgcenter.qorvix.com\n"), std::string::npos) << r.out;
    EXPECT_EQ(expired.Log().All().size(), 0u);
}

TEST_F(UpdateTest, Grammar) {
    const std::string usage =
        "usage:\n qor-pkg [update|-u] \t\t  Update remote qorVix package list to local.\n\noptional "
        "arguments:\n -h, "
        "help   show this help message\n";
    const std::string wrong = "qor-pkg [update] : Please enter the correct parameter\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"update", "help"}, kLocked + usage},
        {{"-u", "-h"}, kLocked + usage},
        {{"update", "x"}, kLocked + wrong},
        {{"update", "-p", "1.0"}, kLocked + wrong},
        {{"update", "-x", "a", "b"}, kLocked + wrong},
        {{"update", "a", "b", "c", "d"}, kLocked + wrong},
    };
    for (const Case& c : cases) {
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.out, c.out) << c.args.size();
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(center.Log().All().size(), 0u);

    RunTool({"-v"});  // root makes the state, so nobody's commands can log
    RunOptions nobody;
    nobody.args = {"update", "-h"};
    nobody.asNobody = true;
    RunResult r = RunTool(nobody);
    EXPECT_EQ(r.out, "qor-pkg [update] <option>: Permission denied\n");
}

TEST_F(UpdateTest, ASecondUpdateDoesNotWaitForTheLock) {
    center.SetFault("POST", kCacheUpdatePath, Fault::Stall());
    RunOptions first;
    first.args = {"update"};
    Process running(first);
    ASSERT_TRUE(center.WaitForStalled());

    RunResult second = RunTool({"update"});
    EXPECT_EQ(second.out, "qor-pkg lock is locked by another process!\n");
    EXPECT_EQ(second.status, 0);

    // Killed outright, the holder still frees the lock; the lock file stays behind.
    running.Signal(SIGKILL);
    running.Wait();
    center.ClearFaults();
    center.Release();
    RunResult third = RunTool({"update"});
    EXPECT_EQ(WithoutBar(third.out), Head() + "qor-pkg update successfully\n");
    EXPECT_EQ(FileMode(kState + "/lock"), 0600u);
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

// A state directory on a file system whose time stamps have whole seconds only (ext4 with small
// inodes, on a loop device): a same-sized edit within one second keeps a file's times as they were.
class SecondStampedState {
  public:
    SecondStampedState() {
        image_ = "/tmp/qor-seconds.img";
        const std::string make = "truncate -s 64M " + image_ + " && mkfs.ext4 -q -F -I 128 " + image_ +
                                 " 2>/dev/null && mkdir -p " + kState + " && mount -o loop " + image_ + " " +
                                 kState;
        mounted_ = std::system(make.c_str()) == 0;
    }
    ~SecondStampedState() {
        if (mounted_)
            ::umount2(kState.c_str(), MNT_DETACH);
        std::filesystem::remove(image_);
    }
    bool Mounted() const { return mounted_; }

  private:
    std::string image_;
    bool mounted_ = false;
};

// An edit by hand that keeps the catalogue's size, made at once after an update wrote it and its
// mark: whatever second it falls in, show answers from the file as it now is, never from the index
// of the file as it was.
TEST_F(UpdateTest, AnEditWithinTheMarksSecondIsSeenOnSecondStamps) {
    SecondStampedState state;
    ASSERT_TRUE(state.Mounted());
    CatalogueSpec wanted;
    wanted.apps = 40;
    center.SetCatalogue(MakeCatalogue(wanted));
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(RunTool({"update"}).out.ends_with("qor-pkg update successfully\n"));
        struct stat st {};
        ASSERT_EQ(::stat(kCatalogue.c_str(), &st), 0);
        ASSERT_EQ(st.st_ctim.tv_nsec, 0) << "not a file system of whole seconds";
        // app-00007 renamed in place to a package of the same length the index has no entry for.
        std::string text = ReadFile(kCatalogue);
        const size_t at = text.find("\"package\":\"app-00007\"");
        ASSERT_NE(at, std::string::npos);
        text.replace(at + 11, 9, "edited-07");
        {
            std::FILE* f = std::fopen(kCatalogue.c_str(), "r+");
            ASSERT_NE(f, nullptr);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        EXPECT_EQ(RunTool({"show", "edited-07", "-f", "Package"}).out, "edited-07\n");
    }
}

}  // namespace
}  // namespace qor::test
