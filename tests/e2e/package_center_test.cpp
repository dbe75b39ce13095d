// tools/qor-pkg-center as an application developer uses it: a folder of the packages they built,
// served at once; the commands it prints to trust its authority, run as printed; its request log in
// a file; the dependencies their packages declare, seen by the tool and by dpkg.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/fixtures.h"
#include "tools/qor-pkg-center/center/packages.h"

namespace qor::test {
namespace {

const std::string kFolder = "/tmp/qpc-packages";
const std::string kWork = "/tmp/qpc-work";

RunResult Shell(const std::string& script) {
    RunOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    return RunTool(o);
}

// Whether the package is unpacked and configured (a refused purge leaves it so, selected for purge).
bool DpkgInstalled(const std::string& package) {
    return Shell("dpkg-query -W -f='${db:Status-Status}' " + package + " 2>/dev/null | grep -qx installed")
               .status == 0;
}

// The lines of text that begin with prefix, prefix taken off.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& from, const std::string& to,
                                    const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find(from) != std::string::npos) {
            inside = true;
        } else if (line.find(to) != std::string::npos) {
            inside = false;
        } else if (inside && line.starts_with(prefix)) {
            lines.push_back(line.substr(prefix.size()));
        }
    }
    return lines;
}

class PackageCenterTool : public testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& p : {kFolder, kWork, std::string("/var/lib/qor-pkg"), std::string("/temp")})
            std::filesystem::remove_all(p);
        std::filesystem::create_directories(kFolder);
        std::filesystem::create_directories(kWork);
        ASSERT_TRUE(WritePlatformInfo(PlatformJson(SamplePlatform())));
        // The trust store starts empty but for what the test adds: update-ca-certificates then has
        // one certificate to link, not the machine's hundreds, nor other keystores (a Java one, say)
        // to rebuild, each costing its runs many seconds. Trusting and untrusting work the same.
        WriteFile("/etc/ca-certificates.conf", "");
        std::filesystem::remove_all("/etc/ca-certificates/update.d");
    }

    static void Put(const std::string& name, const Result<std::string>& bytes) {
        ASSERT_TRUE(bytes) << bytes.error().text;
        WriteFile(kFolder + "/" + name, *bytes);
    }

    static Result<std::string> Deb(const std::string& package, const std::string& version,
                                   const std::string& depends = "") {
        DebPackage deb;
        deb.package = package;
        deb.version = version;
        deb.depends = depends;
        return BuildDeb(deb);
    }

    // The center, started from kWork (where its request log goes unless told otherwise).
    static std::unique_ptr<Process> Start(const std::vector<std::string>& args) {
        std::string command = "cd " + kWork + " && exec " + std::string(QOR_CENTER_BINARY);
        for (const auto& a : args)
            command += " '" + a + "'";
        RunOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", command};
        auto p = std::make_unique<Process>(o);
        EXPECT_TRUE(p->WaitForOutput("  source list line")) << p->Output();
        EXPECT_TRUE(p->WaitForOutput("update-ca-certificates --fresh\n")) << p->Output();
        return p;
    }
};

TEST_F(PackageCenterTool, ServesAFolderOfPackagesWithTheDependenciesTheyDeclare) {
    DebPackage camera;
    camera.package = "qpc-camera";
    camera.version = "2.3.0";
    auto cameraDeb = BuildDeb(camera);
    ASSERT_TRUE(cameraDeb);
    Put("qpc-camera_2.3.0_all.qor.gpg", BuildQorGpg({{"qpc-camera_2.3.0_all.deb", *cameraDeb},
                                                     {"pre.sh", "echo \"qpc-camera: pre\"\n"},
                                                     {"post.sh", "echo \"qpc-camera: post\"\n"},
                                                     {"qpc-camera.json", RequirementsJson("2.0.0")}}));
    // Two versions of vision: the newer one is the catalogue's. Its Depends name a package of the
    // folder (a dependency to install first) and one of the system (dpkg's business).
    Put("qpc-vision_1.1.0_all.deb", Deb("qpc-vision", "1.1.0", "qpc-camera (>= 2.0)"));
    Put("qpc-vision_1.2.0_all.deb", Deb("qpc-vision", "1.2.0", "qpc-camera (>= 2.3.0), libc6"));
    // Wants a camera the folder does not hold: said on standard error, left out.
    Put("qpc-gadget_0.1_all.deb", Deb("qpc-gadget", "0.1", "qpc-camera (>= 9.0)"));
    WriteFile(kFolder + "/README.txt", "not a package");

    auto center = Start({"--packages", kFolder, "--app-service"});
    const std::string banner = center->Output();
    EXPECT_NE(banner.find("qor-pkg-center: serving " + kFolder + " at https://127.0.0.1:8443 (4 packages)\n"),
              std::string::npos)
        << banner;
    EXPECT_NE(banner.find("  request log: " + kWork + "/qor-pkg-center.log\n"), std::string::npos) << banner;

    // The commands it prints, run as printed, make this machine trust it.
    const auto trust = LinesAfter(banner, "to trust it", "to stop trusting", "    ");
    ASSERT_EQ(trust.size(), 2u) << banner;
    EXPECT_TRUE(trust[0].starts_with("install -m 0644 /")) << trust[0];
    EXPECT_EQ(trust[1], "update-ca-certificates");
    for (const auto& command : trust)
        ASSERT_EQ(Shell(command).status, 0) << command;
    WriteFile("/etc/apt/qor_sources.list", "https://127.0.0.1:8443\n");
    RunResult update = RunTool({"update"});
    EXPECT_NE(update.out.find("qor-pkg update successfully\n"), std::string::npos) << update.out;

    const std::string show = RunTool({"show", "qpc-vision"}).out;
    EXPECT_NE(show.find("Version: 1.2.0\n"), std::string::npos) << show;
    EXPECT_NE(show.find("Description: test application qpc-vision\n"), std::string::npos) << show;
    EXPECT_NE(show.find("Author: Qorvix Tests\n"), std::string::npos) << show;
    EXPECT_NE(show.find("DependsApps: qpc-camera>=2.3.0\n"), std::string::npos) << show;
    const std::string gadget = RunTool({"show", "qpc-gadget"}).out;
    EXPECT_NE(gadget.find("Package: qpc-gadget\n"), std::string::npos) << gadget;
    EXPECT_EQ(gadget.find("DependsApps"), std::string::npos) << gadget;
    EXPECT_EQ(RunTool({"show", "qpc-camera", "-f", "MinimumQorvixVersion"}).out, "2.0.0\n");

    RunOptions install;
    install.args = {"install", "qpc-vision", "--without-progress"};
    install.input = "y\n";
    RunResult installed = RunTool(install);
    EXPECT_EQ(installed.status, 0) << installed.out;
    EXPECT_NE(installed.out.find("qpc-camera: post\n"), std::string::npos) << installed.out;
    EXPECT_TRUE(DpkgInstalled("qpc-camera"));
    EXPECT_TRUE(DpkgInstalled("qpc-vision"));

    // dpkg knows the dependency too: removing the camera names vision and is refused.
    RunResult remove = RunTool({"remove", "qpc-camera"});
    EXPECT_NE(remove.out.find("Reverse Depends:\n  qpc-vision\n"), std::string::npos) << remove.out;
    EXPECT_TRUE(DpkgInstalled("qpc-camera")) << remove.out;

    // Requests go to the log file, not the terminal.
    const std::string log = ReadFile(kWork + "/qor-pkg-center.log");
    EXPECT_NE(log.find("/api/v1/cache/update"), std::string::npos) << log;
    EXPECT_NE(log.find("/files/packages/qpc-camera_2.3.0_all.qor.gpg"), std::string::npos) << log;
    center->Signal(SIGTERM);
    RunResult ended = center->Wait();
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(
        ended.err,
        "qor-pkg-center: qpc-gadget_0.1_all.deb depends on qpc-camera (>= 9.0), which the folder holds in "
        "no such version; left out of its dependencies\n");
    EXPECT_EQ(ended.out.find("/api/v1/"), std::string::npos) << ended.out;
}

TEST_F(PackageCenterTool, TheCommandToStopTrustingItWorksToo) {
    Put("qpc-notes_1.0.0_all.deb", Deb("qpc-notes", "1.0.0"));
    auto center = Start({"--packages", kFolder, "--log", kWork + "/requests.log"});
    const std::string banner = center->Output();
    for (const auto& command : LinesAfter(banner, "to trust it", "to stop trusting", "    "))
        ASSERT_EQ(Shell(command).status, 0) << command;
    WriteFile("/etc/apt/qor_sources.list", "https://127.0.0.1:8443\n");
    EXPECT_NE(RunTool({"update"}).out.find("qor-pkg update successfully\n"), std::string::npos);

    const auto untrust = LinesAfter(banner, "to stop trusting", "\x01", "    ");
    ASSERT_EQ(untrust.size(), 1u) << banner;
    ASSERT_EQ(Shell(untrust[0]).status, 0) << untrust[0];
    EXPECT_EQ(RunTool({"update"}).out.find("qor-pkg update successfully\n"), std::string::npos);
    EXPECT_NE(ReadFile(kWork + "/requests.log").find("/api/v1/cache/update"), std::string::npos);
    EXPECT_FALSE(PathExists(kWork + "/qor-pkg-center.log"));
}

TEST_F(PackageCenterTool, RefusesWhatItCannotServe) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{}, 2, "qor-pkg-center: one of --packages and --dir is required\n"},
        {{"--packages", kFolder, "--dir", kFolder},
         2,
         "qor-pkg-center: one of --packages and --dir is required\n"},
        {{"--packages", kFolder}, 1, "qor-pkg-center: " + kFolder + ": no .deb or .qor.gpg file\n"},
        {{"--packages", kFolder + "/missing"},
         1,
         "qor-pkg-center: stat " + kFolder + "/missing: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.program = QOR_CENTER_BINARY;
        o.args = c.args;
        RunResult r = RunTool(o);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace qor::test
