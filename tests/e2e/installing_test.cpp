// qor-pkg installing through the built binary, as root and as nobody. The test itself stands in for
// the install: it holds the operation lock and writes the process log the way an install does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/e2e/query_fixture.h"

namespace qor::test {
namespace {

const std::string kLockFile = "/var/lib/qor-pkg/lock";
const std::string kLog = "/var/lib/qor-pkg/qor_pkg_process.log";
const std::string kNone = "no installing process running.\n";
const std::string kWrong = "qor-pkg [installing] : Please enter the correct parameter\n";

// The operation lock as an install holds it: root's file, mode 0600, locked until released.
class HeldLock {
  public:
    HeldLock() {
        fd_ = ::open(kLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        ::fchmod(fd_, 0600);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { Release(); }
    void Release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

void Append(const std::string& text) {
    int fd = ::open(kLog.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

class InstallingTest : public QueryTest {
  protected:
    RunOptions Installing(const std::string& package, bool asNobody) {
        RunOptions o;
        o.args = {"installing", package};
        o.asNobody = asNobody;
        return o;
    }
};

TEST_F(InstallingTest, FollowsTheInstallToItsEnd) {
    for (bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "as nobody" : "as root");
        HeldLock lock;
        // The install's log: its package first, then what it printed; more than tail's ten lines.
        std::string log = "demo\n";
        for (int i = 1; i <= 12; ++i)
            log += "line " + std::to_string(i) + "\n";
        WriteFile(kLog, log, 0666);

        Process follower(Installing("demo", asNobody));
        ASSERT_TRUE(follower.WaitForOutput("line 12\n")) << follower.Output();
        Append("Unpacking demo ...\n");
        ASSERT_TRUE(follower.WaitForOutput("Unpacking demo ...\n")) << follower.Output();
        Append("Setting up ");
        Append("demo (1.0)\n");
        Append("install demo successfully");  // the last words, without a line end
        lock.Release();

        RunResult r = follower.Wait();
        EXPECT_EQ(r.status, 0);
        std::string shown;
        for (int i = 3; i <= 12; ++i)
            shown += "line " + std::to_string(i) + "\n";
        EXPECT_EQ(r.out, shown + "Unpacking demo ...\nSetting up demo (1.0)\ninstall demo successfully\n");
    }
}

TEST_F(InstallingTest, EndsAtOnceWhenThereIsNothingToFollow) {
    for (bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "as nobody" : "as root");
        // No lock file at all, then one nobody holds.
        std::filesystem::remove(kLockFile);
        EXPECT_EQ(RunTool(Installing("demo", asNobody)).out, kNone);
        { HeldLock made; }
        EXPECT_EQ(RunTool(Installing("demo", asNobody)).out, kNone);

        HeldLock lock;
        std::filesystem::remove(kLog);
        EXPECT_EQ(RunTool(Installing("demo", asNobody)).out, "");  // no log
        WriteFile(kLog, "demo\nline 1\n", 0666);
        EXPECT_EQ(RunTool(Installing("other", asNobody)).out, "");  // another package's install
        EXPECT_EQ(RunTool(Installing("Demo", asNobody)).out, "");
    }
    EXPECT_EQ(FileMode(kLockFile), 0600u);
}

// Root's probes (installing, status) run again and again beside root's lock-taking commands: a
// probe only looks at the lock, so none of them is ever turned away.
TEST_F(InstallingTest, RootsProbesNeverRefuseAnOperation) {
    std::atomic<bool> stop{false};
    std::vector<std::string> probed;
    std::thread probes([&] {
        while (!stop) {
            for (const auto& args : {std::vector<std::string>{"installing", "demo"}, {"status"}})
                probed.push_back(RunTool(args).out);
        }
    });
    std::vector<std::string> refused;
    for (int i = 0; i < 50; ++i) {
        for (const char* word : {"update", "remove", "install"}) {
            RunResult r = RunTool({word, "help"});
            if (!r.out.starts_with("The operation of \"qor-pkg\" is being locked.\n"))
                refused.push_back(std::string(word) + ": " + r.out);
        }
    }
    stop = true;
    probes.join();
    EXPECT_EQ(refused, std::vector<std::string>{});
    // The probes answered as probes: nothing runs, or a command without an install's log holds the lock.
    for (const std::string& out : probed)
        EXPECT_TRUE(out == kNone || out == "" || out == "qor-pkg status: preparing\n") << out;
    // No probe left the lock file made anew or held.
    EXPECT_EQ(FileMode(kLockFile), 0600u);
}

TEST_F(InstallingTest, Grammar) {
    const std::string installUsage =
        "usage: \n"
        " qor-pkg [install|-i] <packagename> \t\t\tInstall packages from remote.\n"
        " qor-pkg [install|-i] -d /path/<packagename> \t\tInstall packages from local.\n"
        " qor-pkg [install|-i] <packagename> -v <version> \tInstall packages from specified version.\n"
        " qor-pkg [install|-i] <packagename> -r <qorsource> \tInstall packages from specified qor source.\n"
        "\n"
        "positional arguments:\n"
        " packagename \tpackages name\n"
        " version \tpackage version\n"
        " qorsource \tqor source\n"
        "\n"
        "optional arguments:\n"
        " -h, help   \tshow this help message.\n"
        " -d     \tInstall packages from local.\n"
        " -v \t\tInstall packages from specified version.\n"
        " -r \t\tInstall packages from specified qor source.\n";
    EXPECT_EQ(Out({"installing", "help"}), installUsage);
    EXPECT_EQ(Out({"installing", "-h"}), installUsage);
    EXPECT_EQ(Out({"installing"}), kWrong);
    EXPECT_EQ(Out({"installing", "demo", "extra"}), kWrong);
}

}  // namespace
}  // namespace qor::test
