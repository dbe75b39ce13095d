// Package and catalogue downloads with their download records, against the fake center.
#include "internal/service/download_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "tests/support/capture.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"

namespace qor::test {
namespace {

// Two levels below /temp/qor-pkg, so the first test can check the modes of both the shared parent
// and the work directory that the download creates.
const std::string kTarget = "/temp/qor-pkg/sys-0123/demo_1.0.0.deb";

// Each test gets a fresh fake center serving a 2,000,000-byte package, with package downloads set
// to run without the progress bar.
class DownloadTest : public testing::Test {
  protected:
    // With the mask cleared, the modes asserted below are exactly the ones the download code asks
    // for, not ones cut down by the runner's mask.
    void SetUp() override {
        ::umask(0);  // as the tool's start-up leaves it
        ASSERT_TRUE(InstallTestCa());
        ASSERT_TRUE(center.Started());
        WriteFile("/var/lib/qor-pkg/appcenter.json",
                  R"({"origin":")" + center.BaseUrl() + R"(","categories":[],"apps":[]})");
        center.ServeFile("/files/packages/demo_1.0.0.deb", content);
        // This process has no terminal: the package downloads run as a service runs them.
        service::showProgress = false;
    }
    // Puts the flag back, since SetUp and one test change it and it is a single variable for the
    // whole process.
    void TearDown() override { service::showProgress = true; }

    // Bodies of the PUTs that close records, in logged order; the tests expect status 1 after a
    // served file and 2 after a failure.
    std::vector<std::string> RecordPuts() const {
        std::vector<std::string> bodies;
        for (const auto& r : center.Log().Matching("PUT", kDownloadRecordPath))
            bodies.push_back(r.body);
        return bodies;
    }

    std::string Url() const { return center.PackageUrl("demo_1.0.0.deb"); }

    FakeCenter center;
    // Large enough that a stall at 1,000,000 bytes falls half-way and the catalogue bar shows 2.00
    // MB.
    std::string content = std::string(2'000'000, 'p');
};

TEST_F(DownloadTest, PackageIsRecordedOpenedAndClosed) {
    center.SetNextRecordId(42);
    // The file stalls half-way: the record must already be closed by then.
    center.SetFault("GET", "/files/packages/demo_1.0.0.deb", Fault::Stall(1'000'000));
    // Lets the stalled body go only once the closing PUT is logged; a record closed only after the
    // whole body would leave this thread and the download waiting on each other until WaitFor
    // gives up.
    std::thread releaser([&] {
        ASSERT_TRUE(center.Log().WaitFor("PUT", kDownloadRecordPath));
        center.Release();
    });
    Status got = service::DownloadPackage(Url(), kTarget, "demo", "1.0.0");
    releaser.join();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(ReadFile(kTarget), content);
    auto opened = center.Log().Matching("POST", kDownloadRecordPath);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].body,
              R"({"package":"demo","device_id":"","app_version":"1.0.0","qorvix_version":"2.0.0.0"})");
    EXPECT_EQ(RecordPuts(), std::vector<std::string>{R"({"id":42,"status":1})"});
    // Root runs what lands in a work directory: it is root's alone.
    EXPECT_EQ(FileMode("/temp/qor-pkg/sys-0123"), 0700u);
    // The shared parent is writable by all with the sticky bit, and the package itself is 0644.
    EXPECT_EQ(FileMode("/temp/qor-pkg"), 01777u);
    EXPECT_EQ(FileMode(kTarget), 0644u);
}

TEST_F(DownloadTest, AMissingFileClosesTheRecordAsFailed) {
    center.SetFault("GET", "/files/packages/demo_1.0.0.deb", Fault::NotFound());
    Status got = service::DownloadPackage(Url(), kTarget, "demo", "1.0.0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "文件下载失败！");
    // Id 1 is the center's first record id when none is set; status 2 marks the failure.
    EXPECT_EQ(RecordPuts(), std::vector<std::string>{R"({"id":1,"status":2})"});
    EXPECT_FALSE(PathExists(kTarget));
}

TEST_F(DownloadTest, ARecordThatCannotBeOpenedStillDownloads) {
    center.SetFault("POST", kDownloadRecordPath, Fault::HttpStatus(502, "bad gateway"));
    StdoutCapture out;
    ASSERT_TRUE(service::DownloadPackage(Url(), kTarget, "demo", "1.0.0"));
    EXPECT_EQ(RecordPuts(), std::vector<std::string>{R"({"id":0,"status":1})"});
    EXPECT_NE(out.Text().find("Request download record failed\n"), std::string::npos);
}

// The record answer holds an object where the id should be, so the download stops before the file
// is ever requested.
TEST_F(DownloadTest, ARecordIdThatIsNoNumberStopsTheDownload) {
    Envelope odd;
    odd.data = R"({"id":7})";
    center.SetAnswer("POST", kDownloadRecordPath, odd);
    EXPECT_FALSE(service::DownloadPackage(Url(), kTarget, "demo", "1.0.0"));
    EXPECT_EQ(center.Log().Count("GET", "/files/packages/demo_1.0.0.deb"), 0u);
    EXPECT_FALSE(PathExists(kTarget));
}

TEST_F(DownloadTest, WithoutATerminalTheBarStopsThePackageDownload) {
    // With the bar on, the download stops once the file is made, and the file stays empty; the
    // record is already closed as served.
    service::showProgress = true;
    StdoutCapture failing;
    Status got = service::DownloadPackage(Url(), kTarget, "demo", "1.0.0");
    // (The platform information file is missing here: the first reader of it says so first.)
    std::string shown = failing.Take();
    // Stripped only when present, since an earlier reader in the same process may already have
    // printed it.
    if (shown.starts_with("/etc/opt/qorvix/qorsys not found\n"))
        shown.erase(0, shown.find('\n') + 1);
    EXPECT_EQ(shown, "Get terminal width failed! err: Not Supported\n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "Not Supported");
    EXPECT_TRUE(PathExists(kTarget));
    EXPECT_EQ(ReadFile(kTarget), "");
    // The record is closed as served although the file stayed empty, because it is closed before
    // the body is written.
    EXPECT_EQ(RecordPuts(), std::vector<std::string>{R"({"id":1,"status":1})"});

    // Without the bar (--without-progress) the same download comes whole.
    service::showProgress = false;
    // Both with a Content-Length and chunked, where no length is sent, the download must come
    // whole.
    for (bool chunked : {false, true}) {
        center.SetFilesChunked(chunked);
        std::filesystem::remove(kTarget);
        StdoutCapture out;
        Status whole = service::DownloadPackage(Url(), kTarget, "demo", "1.0.0");
        EXPECT_EQ(out.Take(), "");
        ASSERT_TRUE(whole) << whole.error().text;
        EXPECT_EQ(ReadFile(kTarget), content);
    }
}

// The catalogue download opens no record and draws its bar even though SetUp turned showProgress
// off.
TEST_F(DownloadTest, CatalogueArchiveAlwaysDrawsAnEightyColumnBar) {
    auto out = std::make_unique<StdoutCapture>();
    auto got = service::DownloadFile(Url(), "/temp/qor-pkg/cache.zip");
    std::string text = out->Text();
    out.reset();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(text.starts_with("file url:" + Url() + "\n\r")) << text;
    ASSERT_TRUE(text.ends_with("\n"));
    // The last redraw after the final carriage return: 80 columns and the closing newline make 81
    // characters.
    std::string last = text.substr(text.rfind('\r') + 1);
    EXPECT_EQ(last.size(), 81u) << last;
    // 2,000,000 bytes divided by 1,000,000 shows as 2.00, so the bar counts megabytes in powers of
    // ten.
    EXPECT_NE(last.find(" 2.00 MB / 2.00 MB "), std::string::npos) << last;
    EXPECT_EQ(ReadFile("/temp/qor-pkg/cache.zip"), content);
    EXPECT_EQ(center.Log().Count("POST", kDownloadRecordPath), 0u);

    center.SetFault("GET", "/files/packages/demo_1.0.0.deb", Fault::NotFound());
    StdoutCapture again;
    got = service::DownloadFile(Url(), "/temp/qor-pkg/cache.zip");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "failed to download file");
    EXPECT_EQ(again.Text(), "file url:" + Url() + "\n");
}

}  // namespace
}  // namespace qor::test
