// Start-up, dispatch, help and version, run through the built binary.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "internal/service/help.h"
#include "tests/support/run.h"

namespace qor::test {
namespace {

const std::string kInfoLog = "/var/lib/qor-pkg/qor_pkg_info.log";
const std::string kVersion = "qor-pkg v2.0.1\n";

std::string Unknown(const std::string& word) {
    return "qor-pkg error: unknown command qor-pkg " + word + "\nTry 'qor-pkg help' for more information.\n";
}

TEST(Startup, UsageTextIsPrintedButNotLogged) {
    std::string usage = service::kUsageText;
    ASSERT_EQ(usage.size(), 969u);
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}}) {
        RunResult r = RunTool(args);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(ReadFile(kInfoLog), "");
}

TEST(Startup, HelpWithExtraWordsAsksForTheRightParameters) {
    for (const std::string word : {"help", "-h"}) {
        RunResult r = RunTool({word, "extra"});
        EXPECT_EQ(r.out, "qor-pkg [help|-h] : Please enter the correct parameter\n");
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(ReadFile(kInfoLog), "");
}

TEST(Startup, VersionIsShownAndLogged) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-v"}, {"version"}, {"version", "x", "y"}}) {
        RunResult r = RunTool(args);
        EXPECT_EQ(r.out, kVersion);
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(ReadFile(kInfoLog), kVersion + kVersion + kVersion);
}

TEST(Startup, UnknownWordsAreAnsweredAndLogged) {
    std::string expectedLog;
    for (const std::string word :
         {"Install", "", "-x", "--upgradable", "-f", "-S", "-L", "HELP", "-V", "versions"}) {
        RunResult r = RunTool({word, "more"});
        EXPECT_EQ(r.out, Unknown(word)) << "word: '" << word << "'";
        EXPECT_EQ(r.status, 0);
        expectedLog += Unknown(word);
    }
    EXPECT_EQ(ReadFile(kInfoLog), expectedLog);
}

TEST(Startup, CreatesItsStateWithExactModesUnderAnyCallingMask) {
    RunOptions o;
    o.args = {"-v"};
    o.mask = 022;
    ASSERT_EQ(RunTool(o).status, 0);
    // Only root may place files in the state directory: the catalogue there names the server. Only
    // root may change the source list, which names it too. Every user's commands write the info log.
    EXPECT_EQ(FileMode("/var/lib/qor-pkg"), 0755u);
    EXPECT_EQ(FileMode(kInfoLog), 0666u);
    EXPECT_EQ(FileMode("/etc/apt/qor_sources.list"), 0644u);
    EXPECT_EQ(ReadFile("/etc/apt/qor_sources.list"), "");
}

TEST(Startup, LeavesExistingStateAsItIsButClosesItToOthers) {
    WriteFile("/etc/apt/qor_sources.list", "https://center.test\n", 0640);
    std::filesystem::create_directories("/var/lib/qor-pkg");
    ::chmod("/var/lib/qor-pkg", 0750);
    ASSERT_EQ(RunTool({"-v"}).status, 0);
    EXPECT_EQ(ReadFile("/etc/apt/qor_sources.list"), "https://center.test\n");
    EXPECT_EQ(FileMode("/etc/apt/qor_sources.list"), 0640u);
    EXPECT_EQ(FileMode("/var/lib/qor-pkg"), 0750u);
    EXPECT_EQ(ReadFile(kInfoLog), kVersion);

    // Left open to others by an earlier version: closed, and said in the info log only.
    ::chmod("/var/lib/qor-pkg", 0777);
    RunResult r = RunTool({"-v"});
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(FileMode("/var/lib/qor-pkg"), 0755u);
    EXPECT_EQ(ReadFile(kInfoLog),
              kVersion +
                  "Other users could change /var/lib/qor-pkg (owner root, mode 0777): it is "
                  "root's alone now (owner root, mode 0755)\n" +
                  kVersion);
}

TEST(Startup, SourceListThatCannotBeCreatedStopsEveryCommand) {
    // /etc/apt as a plain file: nothing can be created below it, not even by root.
    std::filesystem::remove_all("/etc/apt");
    WriteFile("/etc/apt", "");
    for (const auto& args : std::vector<std::vector<std::string>>{{"help"}, {"-v"}}) {
        RunResult r = RunTool(args);
        EXPECT_EQ(r.out, "create /etc/apt/qor_sources.list failed！\n");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(ReadFile(kInfoLog),
              "create /etc/apt/qor_sources.list failed！\ncreate /etc/apt/qor_sources.list failed！\n");
}

// Started with standard descriptors closed, the tool still writes each line once to the info log
// and nothing of its own where a closed descriptor was.
TEST(Startup, ClosedStandardDescriptorsAreNoDestinations) {
    struct Case {
        std::string redirections;
        std::string out;
    };
    const Case cases[] = {
        {"<&-", kVersion}, {">&-", ""}, {"2>&-", kVersion}, {">&- 2>&-", ""}, {"<&- >&- 2>&-", ""},
    };
    std::string log;
    for (const Case& c : cases) {
        RunOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", "exec \"$0\" -v " + c.redirections, ToolPath()};
        RunResult r = RunTool(o);
        EXPECT_EQ(r.status, 0) << c.redirections;
        EXPECT_EQ(r.out, c.out) << c.redirections;
        EXPECT_EQ(r.err, "") << c.redirections;
        log += kVersion;
        EXPECT_EQ(ReadFile(kInfoLog), log) << c.redirections;
    }
}

// A state directory no one can write (a read-only or full file system): every command, the queries
// and version too, says only that and ends with status 0, before its word is looked at.
TEST(Startup, AStateDirectoryThatCannotBeWrittenStopsEveryCommand) {
    std::filesystem::create_directories("/var/lib/qor-pkg");
    ASSERT_EQ(::mount("qor-state", "/var/lib/qor-pkg", "tmpfs", MS_RDONLY, "mode=0755"), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"-v"},           {"list"},        {"search", "x"},     {"show", "x"},
        {"installed"},    {"status"},      {"installing", "x"}, {"update"},
        {"install", "x"}, {"remove", "x"}, {"no-such-word"}};
    for (const auto& args : commands) {
        RunResult r = RunTool(args);
        EXPECT_EQ(r.out, "Permission denied\n") << args.front();
        EXPECT_EQ(r.status, 0) << args.front();
    }
    EXPECT_EQ(::umount("/var/lib/qor-pkg"), 0);
}

TEST(Startup, AnOrdinaryUserWithoutRights) {
    // Nothing there yet: nobody can neither make the state directory nor the info log.
    RunOptions o;
    o.args = {"-v"};
    o.asNobody = true;
    RunResult r = RunTool(o);
    EXPECT_EQ(r.out, "Permission denied\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(PathExists("/var/lib/qor-pkg"));

    // The directory is root's and the info log missing: still no way to log.
    std::filesystem::create_directories("/var/lib/qor-pkg");
    ::chmod("/var/lib/qor-pkg", 0755);
    r = RunTool(o);
    EXPECT_EQ(r.out, "Permission denied\n");
    EXPECT_EQ(r.status, 0);

    // Once root has run, the info log is open to everyone, but /etc/apt is not.
    ASSERT_EQ(RunTool({"-v"}).status, 0);
    std::filesystem::remove("/etc/apt/qor_sources.list");
    r = RunTool(o);
    EXPECT_EQ(r.out, "create /etc/apt/qor_sources.list failed！\n");
    EXPECT_EQ(r.status, 1);

    // With the source list present, /etc/apt's rights do not matter.
    WriteFile("/etc/apt/qor_sources.list", "", 0644);
    r = RunTool(o);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(kInfoLog), kVersion + "create /etc/apt/qor_sources.list failed！\n" + kVersion);
}

}  // namespace
}  // namespace qor::test
