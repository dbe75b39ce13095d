#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/pkg/command/out.h"
#include "internal/pkg/command/run.h"
#include "internal/pkg/command/spawn.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "tests/support/capture.h"
#include "tests/support/run.h"
#include "tests/support/umask.h"

namespace qor::command {
namespace {

namespace fs = std::filesystem;
const std::string kShellLog = "/temp/qor-pkg/sys-shell.log";

std::vector<std::string> Sh(const std::string& script) {
    return {"sh", "-c", script};
}

std::string Without(std::string s, char c) {
    std::erase(s, c);
    return s;
}

class ExecuteTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(file::EnsureTempDir()); }
    test::UmaskScope mask_{0};
};

TEST_F(ExecuteTest, OutputReachesTheLoggerAndTheShellLog) {
    test::StdoutCapture out;
    auto st = Execute({"printf", "x"});
    EXPECT_EQ(out.Take(), "x\n") << "the logger ends the chunk's line";
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(test::ReadFile(kShellLog), "x");
    EXPECT_EQ(test::FileMode(kShellLog), 0644u);

    // Standard error goes the same way; the log holds only the latest run.
    test::StdoutCapture both;
    ASSERT_TRUE(Execute(Sh("echo out; echo err >&2")));
    EXPECT_EQ(both.Take(), "out\nerr\n");
    EXPECT_EQ(test::ReadFile(kShellLog), "out\nerr\n");
}

TEST_F(ExecuteTest, NothingIsLostWhenTheProgramEndsRightAfterALotOfOutput) {
    auto want = RunCommand("seq 1 60000");
    ASSERT_TRUE(want);
    *want += "\n";
    test::StdoutCapture out;
    ASSERT_TRUE(Execute({"seq", "1", "60000"}));
    std::string shown = out.Take();
    EXPECT_EQ(test::ReadFile(kShellLog), *want);
    // Chunks break lines where they fall; with the added line ends removed the text is whole.
    EXPECT_EQ(Without(shown, '\n'), Without(*want, '\n'));
}

TEST_F(ExecuteTest, ProgramsStartWithNullInputAndDefaultSignals) {
    // The tool's own threads block and ignore signals; a child must still be able to die of them.
    struct sigaction ignore {
    }, oldInt{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &oldInt);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    test::StdoutCapture out;
    auto interrupted = Execute(Sh("kill -INT $$; echo survived"));
    auto terminated = Execute(Sh("kill -TERM $$; echo survived"));
    auto input = Execute(Sh("cat; echo read-all"));
    std::string shown = out.Take();

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGINT, &oldInt, nullptr);

    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error().text, "signal: interrupt");
    ASSERT_FALSE(terminated);
    EXPECT_EQ(terminated.error().text, "signal: terminated");
    EXPECT_TRUE(input);
    EXPECT_EQ(shown, "read-all\n");
}

TEST_F(ExecuteTest, FailuresReadAsTheSystemShowsThem) {
    struct Case {
        std::vector<std::string> command;
        std::string want;
    } cases[] = {
        {Sh("exit 2"), "exit status 2"},
        {Sh("kill -KILL $$"), "signal: killed"},
        {Sh("kill -SEGV $$"), "signal: segmentation fault"},
        {{"qor-no-such-program"}, "exec qor-no-such-program: No such file or directory"},
        {{"/nonexistent/prog"}, "exec /nonexistent/prog: No such file or directory"},
        {{"/tmp/qor-not-executable"}, "exec /tmp/qor-not-executable: Permission denied"},
    };
    test::WriteFile("/tmp/qor-not-executable", "#!/bin/sh\n", 0644);
    for (const auto& c : cases) {
        auto st = Execute(c.command);
        ASSERT_FALSE(st) << c.want;
        EXPECT_EQ(st.error().text, c.want);
    }
}

TEST_F(ExecuteTest, ABackgroundProcessKeepingTheOutputOpenDoesNotHoldItUp) {
    test::StdoutCapture out;
    auto st = Execute(Sh("echo started; sleep 1000 & echo $! > /tmp/qor-bg.pid"));
    EXPECT_EQ(out.Take(), "started\n");
    EXPECT_TRUE(st);
    ::kill(std::stoi(test::ReadFile("/tmp/qor-bg.pid")), SIGKILL);
}

TEST_F(ExecuteTest, TheShellLogIsMadeAfreshAndNeverThroughALink) {
    test::WriteFile("/tmp/qor-victim", "secret");
    fs::create_symlink("/tmp/qor-victim", kShellLog);
    test::StdoutCapture out;
    ASSERT_TRUE(Execute({"echo", "hello"}));
    EXPECT_EQ(out.Take(), "hello\n");
    EXPECT_EQ(test::ReadFile("/tmp/qor-victim"), "secret");
    EXPECT_FALSE(fs::is_symlink(kShellLog));
    EXPECT_EQ(test::ReadFile(kShellLog), "hello\n");
}

TEST(ExecuteWithoutTempDir, FailsWithoutRunningTheProgram) {
    fs::remove_all("/temp");
    fs::remove("/tmp/qor-ran");
    auto st = Execute(Sh("touch /tmp/qor-ran"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open /temp/qor-pkg/sys-shell.log: No such file or directory");
    EXPECT_FALSE(test::PathExists("/tmp/qor-ran"));
    EXPECT_FALSE(test::PathExists("/temp/qor-pkg"));
}

TEST(RunCommand, GivesTheTrimmedStandardOutput) {
    struct Case {
        std::string line, want;
    } cases[] = {
        {"printf '  a b \\n\\n'", "a b"},
        {"echo hidden >&2; echo shown", "shown"},
        {"printf 'x sudo qor-pkg install demo\\ny\\n' | grep sudo | awk '{print $5}'", "demo"},
        {"cat", ""},  // standard input is empty
    };
    for (const auto& c : cases) {
        auto out = RunCommand(c.line);
        ASSERT_TRUE(out) << c.line << ": " << out.error().text;
        EXPECT_EQ(*out, c.want) << c.line;
    }
    auto failed = RunCommand("echo partial; exit 3");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "exit status 3");
}

TEST(SignalName, UsesTheCommonNames) {
    struct Case {
        int sig;
        std::string want;
    } cases[] = {{SIGHUP, "hangup"},
                 {SIGQUIT, "quit"},
                 {SIGABRT, "aborted"},
                 {SIGPIPE, "broken pipe"},
                 {SIGUSR1, "user defined signal 1"},
                 {40, "signal 40"}};
    for (const auto& c : cases)
        EXPECT_EQ(SignalName(c.sig), c.want);
}

}  // namespace
}  // namespace qor::command
