/*
 * Tests the command runners against real child processes. Execute streams a program's output
 * through the logger to standard output and into the shell log in the temporary directory, while
 * RunCommand, RunQuiet and RunWithInput run programs on their own. The fixture makes the temporary
 * root and the sticky, world-writable temp directory under umask 0 before each test, because
 * Execute opens the shell log there and fails when it is absent. Failures are checked as error
 * texts built from an exit status, a signal name or the exec error. Scripts leave marks in scratch
 * files, which the tests then read back.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/command/out.h"
#include "internal/pkg/command/run.h"
#include "internal/pkg/command/spawn.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/paths/paths.h"
#include "tests/support/capture.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"
#include "tests/support/umask.h"

namespace qor::command {
namespace {

namespace fs = std::filesystem;

// Runs a script through sh -c, so one command vector can use pipes, redirection and $$ for the
// shell's own pid.
std::vector<std::string> Sh(const std::string& script) {
    return {"sh", "-c", script};
}

// A file of this test's own, and its name quoted for the shell.
std::string Scratch(const std::string& name) {
    return test::ScratchDir() + "/" + name;
}
std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

// Drops every c, to compare output whose line breaks fell where chunks ended: Without("1\n2",
// '\n') is "12".
std::string Without(std::string s, char c) {
    std::erase(s, c);
    return s;
}

// SetUp asserts that mkdir returns 0, so a temp root that already exists fails the test instead of
// being reused.
class ExecuteTest : public testing::Test {
  protected:
    // The temporary directories as the tool makes them (file::EnsureTempDir, which only root may
    // run: it takes nothing but root's own).
    void SetUp() override {
        ASSERT_EQ(::mkdir(paths::Get().tempRoot.c_str(), 0755), 0);
        // 01777 lets anyone create files there, and the sticky bit lets each user delete only
        // their own.
        ASSERT_EQ(::mkdir(paths::Get().tempDir.c_str(), 01777), 0);
    }
    // Umask 0 for the test's whole life, so the 0644 checked below is the mode the code asks for,
    // not one narrowed by an inherited mask.
    test::UmaskScope mask_{0};
    const std::string kShellLog = paths::Get().shellLog;
};

TEST_F(ExecuteTest, OutputReachesTheLoggerAndTheShellLog) {
    test::StdoutCapture out;
    auto st = Execute({"printf", "x"});
    EXPECT_EQ(out.Take(), "x\n") << "the logger ends the chunk's line";
    ASSERT_TRUE(st) << st.error().text;
    // The log gets the raw bytes, "x", without the line end the logger adds.
    EXPECT_EQ(test::ReadFile(kShellLog), "x");
    EXPECT_EQ(test::FileMode(kShellLog), 0644u);

    // Standard error goes the same way; the log holds only the latest run.
    test::StdoutCapture both;
    ASSERT_TRUE(Execute(Sh("echo out; echo err >&2")));
    EXPECT_EQ(both.Take(), "out\nerr\n");
    EXPECT_EQ(test::ReadFile(kShellLog), "out\nerr\n");
}

TEST_F(ExecuteTest, NothingIsLostWhenTheProgramEndsRightAfterALotOfOutput) {
    // RunCommand trims the trailing newline, so one is added back to get exactly what seq printed.
    auto want = RunCommand("seq 1 60000");
    ASSERT_TRUE(want);
    *want += "\n";
    test::StdoutCapture out;
    // 60000 lines come to about 349,000 bytes, far more than a default Linux pipe holds, so seq
    // exits with output still unread, and the log must still get every byte.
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
    // Ignored signals and the signal mask both survive exec, so the kills below end the shell only
    // if Execute resets them in the child.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &oldInt);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    test::StdoutCapture out;
    // $$ is the shell itself: it signals itself, and "survived" would only be printed if the
    // signal did not end it.
    auto interrupted = Execute(Sh("kill -INT $$; echo survived"));
    auto terminated = Execute(Sh("kill -TERM $$; echo survived"));
    // With null input, cat meets end of file at once, so this run ends and only "read-all" is
    // shown.
    auto input = Execute(Sh("cat; echo read-all"));
    std::string shown = out.Take();

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGINT, &oldInt, nullptr);

    ASSERT_FALSE(interrupted);
    // The error names the signal as SignalName gives it.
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
        {{Scratch("not-executable")}, "exec " + Scratch("not-executable") + ": Permission denied"},
    };
    // The file exists with a shebang but has no execute bits, so exec fails with Permission denied
    // rather than not found.
    test::WriteFile(Scratch("not-executable"), "#!/bin/sh\n", 0644);
    // A program looked up in PATH: one directory there that the user may not search (root's, in
    // an inherited PATH) would turn "not found" into "Permission denied".
    struct PathScope {
        // The old PATH is saved before the change and put back by the destructor, so later tests
        // see it again.
        const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
        PathScope() { ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1); }
        ~PathScope() { ::setenv("PATH", old.c_str(), 1); }
    } path;
    for (const auto& c : cases) {
        auto st = Execute(c.command);
        ASSERT_FALSE(st) << c.want;
        EXPECT_EQ(st.error().text, c.want);
    }
}

TEST_F(ExecuteTest, ABackgroundProcessKeepingTheOutputOpenDoesNotHoldItUp) {
    test::StdoutCapture out;
    // The background sleep inherits the output and keeps it open after the shell exits; Execute
    // must return when the shell ends rather than wait for end of file. Its pid is saved so the
    // sleep can be killed afterwards.
    auto st = Execute(Sh("echo started; sleep 1000 & echo $! > " + Quoted(Scratch("bg.pid"))));
    EXPECT_EQ(out.Take(), "started\n");
    EXPECT_TRUE(st);
    ::kill(std::stoi(test::ReadFile(Scratch("bg.pid"))), SIGKILL);
}

// A descriptor the tool was handed or left without close-on-exec (its caller's, a library's) never
// reaches a program, whichever way it runs.
TEST_F(ExecuteTest, AProgramGetsNoDescriptorButItsThree) {
    // Opened without O_CLOEXEC at descriptor 3 or above, so a leak of it would add a number to the
    // listing.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    // The shell lists its descriptors while reading the directory, which takes the lowest free one.
    const std::string listed = Scratch("listed");
    const std::string list = "exec > " + Quoted(listed) + "; cd /proc/$$/fd && echo *";
    const std::pair<std::string, std::function<bool()>> runs[] = {
        {"Execute",
         [&] {
             test::StdoutCapture quiet;
             return Execute(Sh(list)).has_value();
         }},
        {"RunCommand", [&] { return RunCommand(list).has_value(); }},
        {"RunQuiet", [&] { return RunQuiet(Sh(list)).has_value(); }},
        {"RunWithInput", [&] { return RunWithInput(Sh(list), "x").has_value(); }},
    };
    for (const auto& [name, run] : runs) {
        // Removed before each run, so a listing left by an earlier runner cannot pass for this
        // one's.
        fs::remove(listed);
        EXPECT_TRUE(run()) << name;
        EXPECT_EQ(test::ReadFile(listed), "0 1 2 3\n") << name;
    }
    ::close(stray);
}

// A program runs to its end whatever becomes of whoever started it: here the caller is killed
// while the program has more to write.
TEST_F(ExecuteTest, AProgramRunsToItsEndWhenItsCallerIsKilled) {
    const std::string started = Scratch("started"), go = Scratch("go"), done = Scratch("done");
    // The script prints "before", leaves the started mark, waits for go, and only then prints the
    // rest, so the caller can be killed at a known point with output still to come.
    const std::string script = "echo before; touch " + Quoted(started) + "; while [ ! -e " + Quoted(go) +
                               " ]; do sleep 0.02; done; echo after; echo more; touch " + Quoted(done);
    const std::pair<std::string, std::function<void()>> callers[] = {
        {"Execute", [&] { (void)Execute(Sh(script)); }},
        {"RunCommand", [&] { (void)RunCommand(script); }},
    };
    auto waitFor = [](const std::string& path) {
        for (int i = 0; i < 2000 && !test::PathExists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return test::PathExists(path);
    };
    for (const auto& [name, run] : callers) {
        SCOPED_TRACE(name);
        for (const std::string& mark : {started, go, done})
            fs::remove(mark);
        // The runner runs in a forked child so the test can SIGKILL it; its standard output goes
        // to /dev/null.
        const pid_t caller = ::fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            run();
            ::_exit(0);
        }
        // The caller is killed only once the program has begun, and reaped before the script is
        // let go on.
        ASSERT_TRUE(waitFor(started));
        ::kill(caller, SIGKILL);
        ::waitpid(caller, nullptr, 0);
        test::WriteFile(go, "");
        // done appears only if the program outlived its killed caller and reached its end.
        EXPECT_TRUE(waitFor(done));
    }
    // The log must hold the lines written after the caller was killed, not just those before.
    EXPECT_EQ(test::ReadFile(kShellLog), "before\nafter\nmore\n");
}

TEST_F(ExecuteTest, TheShellLogIsMadeAfreshAndNeverThroughALink) {
    test::WriteFile(Scratch("victim"), "secret");
    // The log's name is made a link to an outside file; Execute must replace it with a new file
    // and leave the target as it was.
    fs::create_symlink(Scratch("victim"), kShellLog);
    test::StdoutCapture out;
    ASSERT_TRUE(Execute({"echo", "hello"}));
    EXPECT_EQ(out.Take(), "hello\n");
    EXPECT_EQ(test::ReadFile(Scratch("victim")), "secret");
    EXPECT_FALSE(fs::is_symlink(kShellLog));
    EXPECT_EQ(test::ReadFile(kShellLog), "hello\n");
}

TEST(ExecuteWithoutTempDir, FailsWithoutRunningTheProgram) {
    fs::remove_all(paths::Get().tempRoot);
    fs::remove(Scratch("ran"));
    // Opening the shell log fails, so the program never runs and the touch leaves no file.
    auto st = Execute(Sh("touch " + Quoted(Scratch("ran"))));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + paths::Get().shellLog + ": No such file or directory");
    EXPECT_FALSE(test::PathExists(Scratch("ran")));
    // Execute does not create the missing temp directory itself.
    EXPECT_FALSE(test::PathExists(paths::Get().tempDir));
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
    // Output printed before a failure is not returned; only the exit status reaches the error.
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
    // A number with no common name, like 40, falls back to "signal 40".
    for (const auto& c : cases)
        EXPECT_EQ(SignalName(c.sig), c.want);
}

}  // namespace
}  // namespace qor::command
