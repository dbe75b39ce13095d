// Termination signals end any command in order: the signal line, the clean-up, status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/remove_fixture.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/app_service.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"

namespace qor::test {
namespace {

class SignalTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(InstallTestCa());
        ASSERT_TRUE(center.Started());
        ASSERT_TRUE(service.Started());
        WriteFile("/etc/apt/qor_sources.list", center.BaseUrl() + "\n");
        WriteFile("/etc/opt/qorvix/qorsys", "");
        // Work entries an earlier install left, and a file that is not the tool's to clear.
        WriteFile("/temp/qor-pkg/sys-0123/pkg.deb", "x");
        WriteFile("/temp/qor-pkg/sys-shell.log", "x");
        WriteFile("/temp/qor-pkg/cache.zip", "x");
    }

    FakeCenter center;
    FakeAppService service;
};

TEST_F(SignalTest, AnInterruptedUpdateExitsInOrder) {
    const std::pair<int, std::string> signals[] = {
        {SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGHUP, "hangup"}, {SIGQUIT, "quit"}};
    for (const auto& [sig, name] : signals) {
        WriteFile("/temp/qor-pkg/sys-0123/pkg.deb", "x");
        center.SetFault("POST", kCacheUpdatePath, Fault::Stall());
        RunOptions o;
        o.args = {"update"};
        Process p(o);
        ASSERT_TRUE(center.WaitForStalled()) << name;
        // An archive there while the update runs (one left before it is cleared when it takes the lock).
        WriteFile("/temp/qor-pkg/cache.zip", "x");
        p.Signal(sig);
        RunResult r = p.Wait();
        center.Release();
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_TRUE(r.out.ends_with("退出 " + name + "\n开始退出...\n已退出...\n")) << r.out;
        // The update held the lock: its work entries go, other files stay.
        EXPECT_EQ(ListDir("/temp/qor-pkg"), std::vector<std::string>{"cache.zip"}) << name;
    }
    EXPECT_TRUE(service.Callbacks().empty());
    // The lock went with the process.
    center.ClearFaults();
    RunResult next = RunTool({"update", "-h"});
    EXPECT_TRUE(next.out.starts_with("The operation of \"qor-pkg\" is being locked.\n")) << next.out;
}

const std::pair<int, std::string> kSignals[] = {
    {SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGHUP, "hangup"}, {SIGQUIT, "quit"}};

model::QorCallbackRequest Cancelled(const std::string& action, const std::string& package) {
    return {action, package, "USER_CANCELLED", false, "", ""};
}

class InterruptTest : public RemoveE2E {
  protected:
    // Until the stalled download has made its work directory.
    static bool WaitForWorkEntry() {
        for (int i = 0; i < 1000 && WorkEntries().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !WorkEntries().empty();
    }
};

// The main thread is inside the package download when the signal comes; the watcher's notice
// goes out beside it.
TEST_F(InterruptTest, AnInstallStalledInItsDownloadIsReportedCancelled) {
    Publish("qsig-fetch");
    WriteCatalogue();
    std::vector<model::QorCallbackRequest> expected;
    for (const auto& [sig, name] : kSignals) {
        center.SetFault("GET", std::string(kPackagesPath) + "qsig-fetch_1.0.0.deb", Fault::Stall(16));
        RunOptions o;
        o.args = {"install", "qsig-fetch", "--without-progress"};
        Process p(o);
        ASSERT_TRUE(center.WaitForStalled()) << name;
        ASSERT_TRUE(WaitForWorkEntry()) << name;
        p.Signal(sig);
        RunResult r = p.Wait();
        center.ClearFaults();
        center.Release();

        EXPECT_EQ(r.status, 0) << name;
        EXPECT_TRUE(InOrder(r.out, {"退出 " + name + "\nuser exit...install\n", "开始退出...\n已退出...\n"}));
        EXPECT_TRUE(r.out.ends_with("开始退出...\n已退出...\n")) << r.out;
        expected.push_back(Cancelled("install", "qsig-fetch"));
        EXPECT_EQ(Callbacks(), expected) << name;
        EXPECT_EQ(SysEntries(), std::vector<std::string>{}) << name;
        EXPECT_FALSE(DpkgKnows("qsig-fetch")) << name;
        // The lock went with the process.
        RunResult next = RunTool({"install", "help"});
        EXPECT_TRUE(next.out.starts_with(kLocked)) << name << ": " << next.out;
    }
}

// dpkg is still inside the package's prerm when the signal comes; the tool goes, dpkg is left to
// itself (a kill(2) reaches the tool alone, not its process group).
TEST_F(InterruptTest, ARemovalStalledInDpkgIsReportedCancelled) {
    const std::string package = "qsig-halt";
    std::vector<model::QorCallbackRequest> expected;
    for (const auto& [sig, name] : kSignals) {
        std::filesystem::create_directories(kFlags);
        DpkgInstall(SetUpWritten(package, package + ".png"), StallingPrerm(package));
        WriteFile(kFlags + "/" + package + ".stall", "");
        RunOptions o;
        o.args = {"-r", package};
        Process p(o);
        ASSERT_TRUE(WaitForPath(kFlags + "/" + package + ".started")) << name << ": " << p.Output();
        p.Signal(sig);
        RunResult r = p.Wait();

        EXPECT_EQ(r.status, 0) << name;
        EXPECT_TRUE(InOrder(r.out, {kLocked, "Reverse Depends:\n",
                                    "退出 " + name + "\nuser exit...-r\n开始退出...\n已退出...\n"}));
        EXPECT_TRUE(r.out.ends_with("开始退出...\n已退出...\n")) << r.out;
        EXPECT_EQ(r.out.find("Uninstalled"), std::string::npos) << r.out;
        expected.push_back(Cancelled("remove", package));
        EXPECT_EQ(Callbacks(), expected) << name;
        // dpkg outlasted the wait: the work area, where its output still goes, is left to it.
        EXPECT_EQ(SysEntries(), std::vector<std::string>{"sys-shell.log"}) << name;
        // Free while the dpkg the tool started still runs: the lock did not pass to it.
        RunResult next = RunTool({"remove", "help"});
        EXPECT_TRUE(next.out.starts_with(kLocked)) << name << ": " << next.out;

        // Let dpkg go on, then start the next round from an installed package again.
        std::filesystem::remove_all(kFlags);
        WaitForDpkg();
        Purge(package);
    }
}

// A second signal ends the exit at once. The install's work directory goes with it when nothing
// works in it (the download), and stays while a program the install started still works there.
TEST_F(InterruptTest, ASecondSignalTakesTheWorkDirectoryWhenNothingWorksInIt) {
    const std::string flag = kFlags + "/qsig-twice";
    DebPackage deb;
    deb.package = "qsig-twice";
    deb.postinst = "touch " + flag + ".started\nwhile [ -e " + flag + ".stall ]; do sleep 0.05; done\n";
    auto bytes = BuildDeb(deb);
    ASSERT_TRUE(bytes) << bytes.error().text;
    center.Publish({MakeApp(9, "qsig-twice", "1.0.0"), "", *bytes});
    WriteCatalogue();
    struct Case {
        std::string name;
        bool inDpkg;  // else stalled in the download
        bool workLeft;
    };
    for (const Case& c : {Case{"download", false, false}, Case{"dpkg", true, true}}) {
        SCOPED_TRACE(c.name);
        service.SetFault("POST", kPkgHookPath, Fault::Stall());  // the cancel notice is not answered
        if (c.inDpkg)
            WriteFile(flag + ".stall", "");
        else
            center.SetFault("GET", std::string(kPackagesPath) + "qsig-twice_1.0.0.deb", Fault::Stall(16));
        RunOptions o;
        o.args = {"install", "qsig-twice", "--without-progress"};
        Process p(o);
        if (c.inDpkg) {
            ASSERT_TRUE(WaitForPath(flag + ".started")) << p.Output();
        } else {
            ASSERT_TRUE(center.WaitForStalled()) << p.Output();
            ASSERT_TRUE(WaitForWorkEntry()) << p.Output();
        }
        p.Signal(SIGINT);
        ASSERT_TRUE(service.WaitForStalled()) << p.Output();
        p.Signal(SIGTERM);
        RunResult r = p.Wait();
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.ends_with("user exit...install\n开始退出...\n已退出...\n")) << r.out;
        EXPECT_EQ(WorkEntries().empty(), !c.workLeft) << testing::PrintToString(WorkEntries());

        service.ClearFaults();
        service.Release();
        center.ClearFaults();
        center.Release();
        std::filesystem::remove_all(kFlags);
        std::filesystem::create_directories(kFlags);
        WaitForDpkg();
        Purge("qsig-twice");
        std::filesystem::remove_all("/temp/qor-pkg");
    }
}

// The removal is interrupted while apt-cache still runs: dpkg never starts, and the removal says
// that and no failure of dpkg.
TEST_F(InterruptTest, ARemovalInterruptedBeforeDpkgClaimsNoDpkgFailure) {
    const std::string package = "qsig-early";
    DpkgInstall(SetUpWritten(package, package + ".png"));
    // apt-cache on the tool's PATH: marks that it has begun, and goes on only when let go (a real
    // one may take longer than the exit waits).
    const std::string bin = kFlags + "/bin", started = kFlags + "/apt-cache.started",
                      hold = kFlags + "/apt-cache.hold";
    WriteFile(bin + "/apt-cache",
              "#!/bin/sh\ntouch " + started + "\nwhile [ -e " + hold +
                  " ]; do sleep 0.05; done\necho \"$2\"\necho \"Reverse Depends:\"\n",
              0755);
    WriteFile(hold, "");
    // The exit waits on the cancel notice while the removal goes on.
    service.SetFault("POST", kPkgHookPath, Fault::Stall());
    RunOptions o;
    o.args = {"-r", package};
    o.env = {"PATH=" + bin + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    Process p(o);
    ASSERT_TRUE(WaitForPath(started)) << p.Output();
    p.Signal(SIGINT);
    ASSERT_TRUE(service.WaitForStalled()) << p.Output();
    std::filesystem::remove(hold);
    EXPECT_TRUE(p.WaitForOutput("dpkg --purge")) << p.Output();  // either way it is told
    service.ClearFaults();
    service.Release();
    RunResult r = p.Wait();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("failed from dpkg --purge operate"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ndpkg --purge " + package + " was not started: the removal was interrupted.\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("开始退出...\n已退出...\n")) << r.out;
    EXPECT_TRUE(DpkgInstalled(package));
    EXPECT_TRUE(PathExists(kApps + "/" + package + ".json"));
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Cancelled("remove", package)});
}

// A query interrupted while an install holds the lock: the install's work stays and it completes.
TEST_F(InterruptTest, AnInterruptedQueryLeavesARunningInstallAlone) {
    Publish("qsig-busy");
    WriteCatalogue();
    center.SetFault("GET", std::string(kPackagesPath) + "qsig-busy_1.0.0.deb", Fault::Stall(16));
    RunOptions installing;
    installing.args = {"install", "qsig-busy", "--without-progress"};
    Process install(installing);
    ASSERT_TRUE(center.WaitForStalled());
    ASSERT_TRUE(WaitForWorkEntry());
    const std::vector<std::string> work = WorkEntries();

    center.SetFault("POST", kUpdateListPath, Fault::Stall());
    RunOptions listing;
    listing.args = {"list", "--upgradable"};
    Process query(listing);
    ASSERT_TRUE(center.WaitForStalled(2));
    query.Signal(SIGINT);
    RunResult q = query.Wait();
    EXPECT_EQ(q.status, 0);
    EXPECT_TRUE(q.out.ends_with("退出 interrupt\n开始退出...\n已退出...\n")) << q.out;
    EXPECT_EQ(q.out.find("user exit"), std::string::npos) << q.out;
    EXPECT_EQ(WorkEntries(), work);
    EXPECT_TRUE(PathExists("/temp/qor-pkg/" + work.front()));
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{});

    center.ClearFaults();
    center.Release();
    RunResult i = install.Wait();
    EXPECT_EQ(i.status, 0) << i.out;
    EXPECT_TRUE(DpkgInstalled("qsig-busy")) << i.out;
    installed_.push_back("qsig-busy");
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Succeeded("qsig-busy")});
}

// A signal while the install's own outcome is being told (the application service has not yet
// answered the SUCCESS callback) reports no other: the package is installed, not cancelled.
TEST_F(InterruptTest, ASignalWhileTheOutcomeIsToldReportsNoOther) {
    Publish("qsig-told");
    WriteCatalogue();
    // The application service takes the callback and does not answer yet.
    service.SetFault("POST", kPkgHookPath, Fault::Stall());
    RunOptions o;
    o.args = {"install", "qsig-told", "--without-progress"};
    Process p(o);
    ASSERT_TRUE(service.WaitForStalled()) << p.Output();
    p.Signal(SIGTERM);
    RunResult r = p.Wait();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(DpkgInstalled("qsig-told")) << r.out;
    installed_.push_back("qsig-told");
    // Stopped, the service has taken in whole whatever the tool sent before it ended.
    service.Stop();
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Succeeded("qsig-told")});
}

}  // namespace
}  // namespace qor::test
