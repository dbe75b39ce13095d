// qor-pkg status through the built binary, against processes whose command lines read like
// installs started with and without sudo. The sandbox's process list is the test's own: what the
// status command finds there, the test started.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/e2e/query_fixture.h"

namespace qor::test {
namespace {

const std::string kUsage =
    "usage: \n qor-pkg [status]\t\t\tThe current status of the qor-pkg service.\n\noptional arguments:\n -h, "
    "help   "
    "show this help message\n";

// Whether a process with exactly these arguments runs.
bool Running(const std::vector<std::string>& argv) {
    std::string want;
    for (const auto& a : argv)
        want += a + '\0';
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (ReadFile(e.path() / "cmdline") == want)
            return true;
    }
    return false;
}

class StatusTest : public QueryTest {
  protected:
    void SetUp() override {
        QueryTest::SetUp();
        // A stand-in for the tool, found by sudo before the real one on its secure path: it only
        // waits, keeping its command line, until it is told to end.
        WriteFile(kStandIn, "#!/bin/sh\nsleep 60 &\ntrap 'kill $! 2>/dev/null; exit 0' TERM INT\nwait\n",
                  0755);
    }
    void TearDown() override {
        StopAll();
        std::filesystem::remove(kStandIn);
    }

    // Starts a command line and waits until a process with the arguments `shows` runs: a line that
    // starts with "sudo" is run through sh, so that the process list shows the plain word.
    void Start(const std::vector<std::string>& argv, const std::vector<std::string>& shows) {
        RunOptions o;
        if (argv.front() == "sudo") {
            o.program = "/bin/sh";
            std::string line = "exec";
            for (const auto& a : argv)
                line += " " + a;
            o.args = {"-c", line};
        } else {
            o.program = argv.front();
            o.args.assign(argv.begin() + 1, argv.end());
        }
        running_.push_back(std::make_unique<Process>(o));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!Running(shows)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << argv.back();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void Start(const std::vector<std::string>& argv) { Start(argv, argv); }

    void StopAll() {
        for (auto& p : running_) {
            p->Signal(SIGTERM);  // sudo passes it on to the stand-in
            p->Wait();
        }
        running_.clear();
    }

    const std::string kStandIn = "/usr/local/sbin/qor-pkg";
    std::vector<std::unique_ptr<Process>> running_;
};

TEST_F(StatusTest, SeesOnlyTheInstallsStartedWithSudo) {
    const std::string preparing = "qor-pkg status: preparing\n";
    EXPECT_EQ(Out({"status"}), preparing);

    Start({"sudo", "qor-pkg", "install", "demo"});
    EXPECT_EQ(Out({"status"}), "qor-pkg status: installing\npackage: demo\n");
    // A second one, a local install: its third word is the option.
    Start({"sudo", "qor-pkg", "install", "-d", "/tmp/demo.deb"});
    EXPECT_EQ(Out({"status"}), "qor-pkg status: installing\npackage: demo\n-d\n");
    StopAll();

    // Without sudo, or with the short form of the command, an install is not seen.
    Start({kStandIn, "install", "demo"}, {"/bin/sh", kStandIn, "install", "demo"});
    Start({"sudo", "qor-pkg", "-i", "demo"});
    EXPECT_EQ(Out({"status"}), preparing);

    EXPECT_EQ(Out({"status", "help"}), kUsage);
    EXPECT_EQ(Out({"status", "-h"}), kUsage);
    EXPECT_EQ(Out({"status", "-s"}), "qor-pkg [status] : Please enter the correct parameter\n");
    EXPECT_EQ(Out({"status", "a", "b"}), "qor-pkg [status] : Please enter the correct parameter\n");
}

}  // namespace
}  // namespace qor::test
