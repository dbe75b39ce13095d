// Termination signals end any command in order: the signal line, the clean-up, status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/center/app_service.h"
#include "tests/support/center/certs.h"
#include "tests/support/center/fake_center.h"
#include "tests/support/run.h"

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

}  // namespace
}  // namespace qor::test
