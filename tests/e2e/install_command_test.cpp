// qor-pkg install: who may run it, the forms of its words and the statuses they end with.
#include "tests/e2e/install_fixture.h"

namespace qor::test {
namespace {

using InstallCommandTest = InstallE2E;

// The help text that `help` and `-h` print, compared byte for byte, so any change to its spaces or
// tabs in the tool fails both help cases below.
const std::string kUsage =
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
// Shown when a package name is followed by words the command does not take; the cases expect
// status 0 with it.
const std::string kShort = "qor-pkg [install|-i] : Please enter the correct parameter\n";
// Shown when the word count is wrong: the bare `install`, or `-i` followed by five words; both end
// with status 1.
const std::string kLong = "qor-pkg [install|-i] <packageName> : Please enter the correct parameter\n";

TEST_F(InstallCommandTest, WordsThatInstallNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // Matching is case-sensitive: `-V` and `--WITHOUT-PROGRESS` are not taken as `-v` and
    // `--without-progress`, and a version given without `-v` is refused too.
    const Case cases[] = {
        {{"install"}, kLong, 1},
        {{"-i", "a", "b", "c", "d", "e"}, kLong, 1},
        {{"install", "help"}, kUsage, 0},
        {{"-i", "-h"}, kUsage, 0},
        {{"install", "demo", "-r", "mysource"}, kShort, 0},
        {{"install", "demo", "extra"}, kShort, 0},
        {{"install", "demo", "-V", "1.0"}, kShort, 0},
        {{"install", "demo", "1.0", "--without-progress"}, kShort, 0},
        {{"install", "demo", "-v", "1.0", "--WITHOUT-PROGRESS"}, kShort, 0},
        {{"install", "demo", "-x", "1.0", "--without-progress"}, kShort, 0},
    };
    // Seeding the log lets the check after the loop prove that no case rewrote it.
    WriteFile("/var/lib/qor-pkg/last_operate.log", "previous\n");
    for (const Case& c : cases) {
        RunResult r = RunTool(c.args);
        // Every run's output starts with the lock line; the word count tags a failing case.
        EXPECT_EQ(r.out, kLocked + c.out) << c.args.size() << " words";
        EXPECT_EQ(r.status, c.status) << c.args.size() << " words";
    }
    EXPECT_EQ(ReadFile(kLastOperate), "previous\n");
    // Neither the fake center nor the application service heard anything, so none of these forms
    // started a lookup or an install.
    EXPECT_EQ(center.Log().All().size(), 0u);
    EXPECT_EQ(service.Callbacks().size(), 0u);
}

TEST_F(InstallCommandTest, OnlyRootMayInstall) {
    RunTool({"-v"});  // root makes the state, so that nobody's command can log
    // Help and a real install are refused with the same line for nobody, and the refusal still
    // ends with status 0.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"install", "-h"}, {"-i", "demo"}}) {
        RunOptions o;
        o.args = args;
        o.asNobody = true;
        RunResult r = RunTool(o);
        EXPECT_EQ(r.out, "qor-pkg [install|-i] <option>: Permission denied\n");
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(service.Callbacks().size(), 0u);
}

TEST_F(InstallCommandTest, SwitchLikeWordsAloneAreNames) {
    // With a catalogue in place, the lookup runs and fails on the name rather than on a missing
    // list.
    WriteCatalogue();
    // One word is always a package name, even one that looks like a switch.
    RunResult r = RunTool({"install", "--without-progress"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("package name: --without-progress"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("Package not exist, please try run qor-pkg update.\n")) << r.out;

    // After -d, the word is the file.
    r = RunTool({"install", "-d", "--without-progress"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("local file not found. localFilePath: --without-progress\n"), std::string::npos)
        << r.out;
    // The second callback names no package, as with any `-d` file name without "_" in the local
    // install tests.
    EXPECT_EQ(Callbacks(),
              (std::vector<model::QorCallbackRequest>{Failed("--without-progress"), Failed("")}));
}

TEST_F(InstallCommandTest, WithoutACatalogueNothingIsAsked) {
    RunResult r = RunTool({"install", "demo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.out.ends_with("Could not resolve package lists, please check your package repositories. \nYou can "
                        "also use the qor-pkg update command to update the package list.\n"
                        "Failed to get package list file. err:No content\n"))
        << r.out;
    // The package center is never asked, yet a FAILED callback for the name is still sent.
    EXPECT_EQ(center.Log().All().size(), 0u);
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed("demo")});
}

}  // namespace
}  // namespace qor::test
