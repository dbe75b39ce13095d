// libcurl, libcrypto and libzip are loaded only by the commands that need them: with the libraries
// gone the other commands answer as before, and the ones that need them fail in the tool's words.
// Nothing else but the C library is loaded at start-up.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/query_fixture.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::test {
namespace {

// Moves a shared library's file aside (in the sandbox's copy of the machine) and back afterwards, so
// that the dynamic loader cannot find it for the processes started meanwhile.
class HiddenLibrary {
  public:
    explicit HiddenLibrary(const std::string& soname) {
        // The test process may load it: the loader then says where the file lies.
        void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
        link_map* map = nullptr;
        if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || map->l_name[0] != '/') {
            const char* why = ::dlerror();
            why_ = "cannot find " + soname + ": " + (why ? why : "no path");
            return;
        }
        // The tool under test may be another architecture's build (run by an emulator): its copy of
        // the library goes too.
        std::vector<std::string> paths = {map->l_name};
        std::error_code ec;
        for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec))
            if (dir.path().filename().string().ends_with("-linux-gnu"))
                paths.push_back((dir.path() / soname).string());
        for (const auto& path : paths) {
            if (!std::filesystem::exists(std::filesystem::symlink_status(path)))
                continue;  // gone already: the same directory by another name
            if (::rename(path.c_str(), (path + ".hidden").c_str()) != 0) {
                why_ = "cannot rename " + path + ": " + std::strerror(errno);
                return;
            }
            paths_.push_back(path);
        }
    }
    ~HiddenLibrary() {
        for (const auto& path : paths_)
            ::rename((path + ".hidden").c_str(), path.c_str());
    }
    HiddenLibrary(const HiddenLibrary&) = delete;
    HiddenLibrary& operator=(const HiddenLibrary&) = delete;

    bool Hidden() const { return why_.empty() && !paths_.empty(); }
    const std::string& Why() const { return why_; }

  private:
    std::vector<std::string> paths_;
    std::string why_;
};

const std::vector<std::string> kLibraries = {"libcurl.so.4", "libcrypto.so.3", "libzip.so.4"};

class QueriesWithoutLibraries : public QueryTest {};

TEST_F(QueriesWithoutLibraries, AnswerAsBefore) {
    WriteCatalogue({App("app-one", "1.2.0", "App One"), App("app-two", "0.3.1", "App Two")});
    WriteRecord("app-one.json", RecordJson("app-one", "1.1.0"));
    const std::vector<std::vector<std::string>> commands = {
        {"-v"},
        {"installed"},
        {"show", "app-one", "-f", "Version"},
        {"show", "app-two"},
        {"list"},
        {"search", "two"},
        {"status"},
        {"installing"},
        {"help"},
    };
    std::vector<RunResult> before;
    for (const auto& args : commands)
        before.push_back(RunTool(args));

    std::vector<std::unique_ptr<HiddenLibrary>> hidden;
    for (const std::string& soname : kLibraries) {
        hidden.push_back(std::make_unique<HiddenLibrary>(soname));
        ASSERT_TRUE(hidden.back()->Hidden()) << hidden.back()->Why();
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        RunResult r = RunTool(commands[i]);
        EXPECT_EQ(r.out, before[i].out) << commands[i][0];
        EXPECT_EQ(r.err, before[i].err) << commands[i][0];
        EXPECT_EQ(r.status, before[i].status) << commands[i][0];
    }
}

// What the dynamic loader maps before main: the C library alone (the C++ runtime and simdjson are
// built in; the network and archive libraries come later, to the commands that need them).
TEST(StartUp, LoadsOnlyTheCLibrary) {
    RunOptions options;
    options.env = {"LD_TRACE_LOADED_OBJECTS=1"};  // the loader lists the libraries and stops
    RunResult r = RunTool(options);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("libc.so.6"), std::string::npos) << r.out;
    if (r.out.find("libasan.so") != std::string::npos)
        GTEST_SKIP() << "a sanitizer build: its runtime needs the shared C++ runtime";
    for (const char* soname : {"libstdc++.so", "libgcc_s.so", "libsimdjson.so", "libfmt.so", "libutf8proc.so",
                               "libcurl.so", "libcrypto.so", "libssl.so", "libzip.so"})
        EXPECT_EQ(r.out.find(soname), std::string::npos) << soname << " in:\n" << r.out;
}

class UpdateWithoutLibrary : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(InstallTestCa());
        ASSERT_TRUE(center.Started());
        center.SetCatalogue(MakeCatalogue(CatalogueSpec{}));
        WriteFile("/etc/apt/qor_sources.list", center.BaseUrl() + "/\n");
        ASSERT_TRUE(WritePlatformInfo(PlatformJson(SamplePlatform())));
    }

    FakeCenter center;
};

TEST_F(UpdateWithoutLibrary, FailsInTheToolsWords) {
    const std::string kOld = R"({"origin":"https://old.test","categories":null,"apps":[]})";
    const std::string kNoRoute =
        "The possible reason may be qor source is not available, please try to run qor-pkg update. \n\n \n";
    struct Case {
        std::string hidden;
        std::string why;  // the request's failure, when the update cannot send one
        bool downloads;   // the update gets as far as fetching the archive
        std::string lastLine;
    };
    const Case cases[] = {
        {"libcurl.so.4", "load libcurl.so.4: cannot open shared object file: No such file or directory",
         false, kNoRoute},
        // libcurl needs libcrypto itself: the library that is missing is named.
        {"libcrypto.so.3",
         "load libcurl.so.4: libcrypto.so.3: cannot open shared object file: No such file or directory",
         false, kNoRoute},
        {"libzip.so.4", "", true, "\nqor-pkg update failed: unzip file cache.zip failed！\n"},
    };
    for (const Case& c : cases) {
        WriteFile(kCatalogueFile, kOld, 0644);
        center.ClearLog();
        HiddenLibrary hidden(c.hidden);
        ASSERT_TRUE(hidden.Hidden()) << hidden.Why();
        RunResult r = RunTool({"update"});
        EXPECT_EQ(r.status, 0) << c.hidden;
        EXPECT_TRUE(r.out.ends_with(c.lastLine)) << c.hidden << ":\n" << r.out;
        if (!c.why.empty()) {
            EXPECT_NE(r.out.find("Sending request failed, error details: \n[" + c.why + "]\n"),
                      std::string::npos)
                << c.hidden << ":\n"
                << r.out;
        }
        if (c.downloads) {
            EXPECT_EQ(center.Log().Count("GET", kCacheZipPath), 1u) << c.hidden;
        } else {
            EXPECT_TRUE(center.Log().All().empty()) << c.hidden;
        }
        // A failed update keeps the catalogue it had.
        EXPECT_EQ(ReadFile(kCatalogueFile), kOld) << c.hidden;
    }
}

}  // namespace
}  // namespace qor::test
