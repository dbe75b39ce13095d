/*
 * Tests of package set-up: comparing dotted versions, reading a one-word answer from a descriptor,
 * refusing package files of unknown form, decrypting and unpacking with the real system runner,
 * checking an installed record and its icon, and the programs doInstall and executeSh start, seen
 * through a FakeRunner that records each call. PackageSetupTest works in a fixed directory under
 * the configured temp directory and in the applications directory, wiping both around each test.
 * PackageStepsTest uses a directory named after the process. Both fixtures clear the shared
 * operation log in SetUp and TearDown, because tests compare its joined text.
 */
#include "internal/service/install_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/pkg/command/runner.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/logs/text.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/settings/settings.h"
#include "internal/service/install_online.h"
#include "internal/service/operation_log.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/packages.h"

namespace qor::service {
namespace {

namespace fs = std::filesystem;

TEST(CompareVersionTest, ComparesDottedNumbers) {
    struct Case {
        std::string a, b;
        int want;
    };
    const Case cases[] = {
        {"2.0.1", "2.0.1.0", 0},
        {"2.0.10", "2.0.9", 1},
        {"2.1", "2.0.99.5", 1},
        {"2.0.1.0", "2.0.1.1", -1},
        {"2.1.0.7", "", 1},  // no minimum at all
        {"2.1.0.7", "abc", 1},
        {"1.x.3", "1.0.3", 0},  // not a number counts as 0
        {"1.-2", "1.0", -1},
        {"1.+2", "1.2", 0},
        {"99999999999999999999", "9223372036854775807", 0},  // too large: the largest value
        {"-99999999999999999999", "-9223372036854775808", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
        // Swapping the operands must negate the result, so each case checks both directions, and
        // each 0 case must hold both ways round.
        EXPECT_EQ(compareVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

TEST(ReadWordTest, TakesOneWordAfterBlanksAndEmptyLines) {
    struct Case {
        std::string input, word, rest;
    };
    const Case cases[] = {
        {"y\n", "y", ""},
        {"\n\n  Y\nmore\n", "Y", "more\n"},
        {"yes please\n", "yes", "please\n"},
        {"\tn", "n", ""},
        {"", "", ""},
        {"\n \n", "", ""},
    };
    for (const Case& c : cases) {
        // Each input goes through a real pipe whose write end is closed before reading, so
        // ReadWord meets end of input right after the bytes.
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ASSERT_EQ(::write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(p[1]);
        EXPECT_EQ(ReadWord(p[0]), c.word) << logs::Quote(c.input);
        // Nothing past the word's end is consumed: a later question would get the next word.
        char buf[64];
        // A single read is enough: what is left is already in the pipe and shorter than the
        // buffer. At end of input read returns 0, and an error returns -1; both are taken as
        // empty.
        ssize_t n = ::read(p[0], buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.rest);
        ::close(p[0]);
    }
}

class PackageSetupTest : public testing::Test {
  protected:
    void SetUp() override {
        operationLog().Clear();
        fs::remove_all(work);
        fs::create_directories(work);
        fs::remove_all(apps);
        fs::create_directories(apps);
    }
    void TearDown() override {
        operationLog().Clear();
        fs::remove_all(work);
        fs::remove_all(apps);
    }

    // Both directories come from the paths configuration; work is a fixed name under the temp
    // directory and is removed and recreated around each test.
    const std::string work = paths::Get().tempDir + "/sys-unit";
    const std::string apps = paths::Get().applicationsDir;
};

TEST_F(PackageSetupTest, RefusesFilesOfAnyOtherForm) {
    // Each name differs from an accepted one in its order of parts, its letter case or its
    // extension. Refusal happens before any program runs, so the log holds only the start line.
    for (std::string name : {"demo_1.0_arm64.qor", "demo.QOR.GPG", "demo_1.0.zip", "demo.deb.txt"}) {
        // Cleared for each name because every doInstall call appends its own start line.
        operationLog().Clear();
        test::StdoutCapture out;
        Status st = doInstall(command::SystemRunner(), PackageFile{"demo", "1.0", work, name, true});
        ASSERT_FALSE(st) << name;
        EXPECT_EQ(st.error().text, "Invalid package file format.");
        EXPECT_EQ(out.Take(), "Invalid package file format.\n") << name;
        EXPECT_EQ(operationLog().Joined(), "Start to install demo 1.0\n");
    }
}

TEST_F(PackageSetupTest, DecryptsAndUnpacksAnArchive) {
    // Sealed with the passphrase execGpg uses; the foreign case below passes another one.
    auto sealed = test::BuildQorGpg({{"demo_1.0_arm64.deb", "inner package"}, {"pre.sh", "echo pre\n"}});
    ASSERT_TRUE(sealed) << sealed.error().text;
    test::WriteFile(work + "/demo_1.0_arm64.qor.gpg", *sealed);
    const std::string base = work + "/demo_1.0_arm64";

    test::StdoutCapture out;
    // gpg writes base.qor from base.qor.gpg, then tar unpacks base.qor into work, so tar has to
    // come second.
    ASSERT_TRUE(execGpg(command::SystemRunner(), base, base + ".qor.gpg"));
    ASSERT_TRUE(execTar(command::SystemRunner(), base, work));
    EXPECT_EQ(out.Take(), "Execute gpg command successfully!\nExecute tar command successfully!\n");
    EXPECT_EQ(test::ReadFile(base + ".deb"), "inner package");
    EXPECT_EQ(test::ReadFile(work + "/pre.sh"), "echo pre\n");
    // gpg's private home went with the decryption.
    EXPECT_EQ(test::ListDir(work), (std::vector<std::string>{"demo_1.0_arm64.deb", "demo_1.0_arm64.qor",
                                                             "demo_1.0_arm64.qor.gpg", "pre.sh"}));
}

TEST_F(PackageSetupTest, AFailedDecryptionLeavesNoOutput) {
    auto foreign = test::BuildQorGpg({{"demo.deb", std::string(200000, 'x')}}, "another passphrase");
    // The same payload is sealed twice: once under a different passphrase, and once under the
    // passphrase execGpg uses, which is then altered.
    auto good = test::BuildQorGpg({{"demo.deb", std::string(200000, 'x')}});
    ASSERT_TRUE(foreign && good);
    std::string tampered = *good;
    tampered[tampered.size() - 30] ^= 0x55;  // inside the encrypted data: only the integrity check sees it

    // All three inputs end with gpg's exit status 2, and each must leave only the input file: no
    // partial .qor output and no private home.
    for (const auto& [what, bytes] :
         {std::pair{"wrong passphrase", *foreign}, std::pair{"tampered", tampered},
          std::pair{"not encrypted", std::string("plain text")}}) {
        // Recreated for each case, so ListDir sees only what this case left.
        fs::remove_all(work);
        fs::create_directories(work);
        const std::string base = work + "/demo";
        test::WriteFile(base + ".qor.gpg", bytes);
        test::StdoutCapture out;
        Status st = execGpg(command::SystemRunner(), base, base + ".qor.gpg");
        ASSERT_FALSE(st) << what;
        EXPECT_EQ(st.error().text, "exit status 2") << what;
        EXPECT_EQ(out.Take(), "Execute gpg command failed. err: exit status 2\n") << what;
        EXPECT_EQ(test::ListDir(work), std::vector<std::string>{"demo.qor.gpg"}) << what;
    }
}

// Each case rebuilds the applications directory, writes the record and maybe demo.png, and runs
// checkFileComplete: a pass returns the record's path, and a failure returns an error and logs one
// line. Nothing is printed in either case. An icon name is taken against the directory, so
// "/demo.png" finds apps/demo.png. A record that names no icon, or that names "." (the directory
// itself), passes.
TEST_F(PackageSetupTest, ChecksTheRecordAndItsIcon) {
    const std::string record = apps + "/demo.json";
    struct Case {
        const char* what;
        std::string recordJson;  // none when empty
        bool icon;
        std::string error;  // none when the check passes
        std::string logged;
    };
    const Case cases[] = {
        {"complete", test::AppRecordJson("demo", "1.0", "demo.png"), true, "", ""},
        {"no record", "", true, "The package json file is not exist",
         "Package demo is not complete, please check the package json file!\n"},
        {"no icon", test::AppRecordJson("demo", "1.0", "demo.png"), false,
         "The package icon file is not exist",
         "Package demo is not complete, please check the package icon file!\n"},
        // Only whether the icon is there counts, wherever the name leads.
        {"icon outside the directory", test::AppRecordJson("demo", "1.0", "../../../etc/passwd"), false, "",
         ""},
        {"icon beside the directory", test::AppRecordJson("demo", "1.0", "../pixmaps/qor-demo.png"), false,
         "", ""},
        {"missing icon beside the directory", test::AppRecordJson("demo", "1.0", "../pixmaps/none.png"),
         false, "The package icon file is not exist",
         "Package demo is not complete, please check the package icon file!\n"},
        {"icon in a tidied path", test::AppRecordJson("demo", "1.0", "./x/../demo.png"), true, "", ""},
        {"no icon named", test::AppRecordJson("demo", "1.0", ""), false, "", ""},
        {"the directory itself", test::AppRecordJson("demo", "1.0", "."), false, "", ""},
        {"an absolute name stays inside", test::AppRecordJson("demo", "1.0", "/demo.png"), true, "", ""},
        {"an absolute name that is not there", test::AppRecordJson("demo", "1.0", "/etc/passwd"), false,
         "The package icon file is not exist",
         "Package demo is not complete, please check the package icon file!\n"},
    };
    // The file that the missing-icon-beside-the-directory case lacks and the beside-the-directory
    // case finds.
    test::WriteFile(paths::Get().root + "/usr/share/pixmaps/qor-demo.png", "PNG");
    if (!paths::Get().root.empty())  // what the name outside the directory leads to
        test::WriteFile(paths::Get().root + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    for (const Case& c : cases) {
        operationLog().Clear();
        fs::remove_all(apps);
        fs::create_directories(apps);
        if (!c.recordJson.empty())
            test::WriteFile(record, c.recordJson);
        if (c.icon)
            test::WriteFile(apps + "/demo.png", "PNG");
        test::StdoutCapture out;
        auto path = checkFileComplete("demo");
        if (c.error.empty()) {
            ASSERT_TRUE(path) << c.what << ": " << path.error().text;
            EXPECT_EQ(*path, record);
        } else {
            ASSERT_FALSE(path) << c.what;
            EXPECT_EQ(path.error().text, c.error) << c.what;
        }
        EXPECT_EQ(operationLog().Joined(), c.logged) << c.what;
        EXPECT_EQ(out.Take(), "") << c.what;
    }

    // A record that cannot be read is reported with the reader's error.
    operationLog().Clear();
    // Truncated JSON: the reader's error is returned and logged after a fixed prefix, while the
    // decoder prints its own line to stdout.
    test::WriteFile(record, "{\"package\": ");
    test::StdoutCapture out;
    auto path = checkFileComplete("demo");
    ASSERT_FALSE(path);
    EXPECT_EQ(operationLog().Joined(), "Read package json failed: " + path.error().text + "\n");
    EXPECT_TRUE(out.Take().starts_with("Failed to unmarshal application json file. err: "));
}

// Runs nothing: records each program it is asked for (how, argv, input) and answers as told.
class FakeRunner : public command::Runner {
  public:
    // Compared with the defaulted ==, so a test can match the whole list of calls at once.
    struct Call {
        std::string how;  // "execute", "quiet", "input" or "shell"
        std::vector<std::string> argv;
        std::string input;
        bool operator==(const Call&) const = default;
    };

    Status Execute(const std::vector<std::string>& argv) override { return Record({"execute", argv, ""}); }
    Status RunQuiet(const std::vector<std::string>& argv) override { return Record({"quiet", argv, ""}); }
    Status RunWithInput(const std::vector<std::string>& argv, std::string_view input) override {
        return Record({"input", argv, std::string(input)});
    }
    // The whole command line is stored as the only argv entry; a failing answer is returned
    // through QOR_TRY, and a success gives empty output.
    Result<std::string> RunCommand(const std::string& commandLine) override {
        QOR_TRY(Record({"shell", {commandLine}, ""}));
        return std::string();
    }

    // Every call in the order made, including calls whose answer was a failure.
    std::vector<Call> calls;
    // The answer to a call; every program succeeds unless told otherwise.
    std::function<Status(const Call&)> answer = [](const Call&) { return Status{}; };

  private:
    // The call is stored before answer runs, so the answer is given the stored copy.
    Status Record(Call call) {
        calls.push_back(std::move(call));
        return answer(calls.back());
    }
};

// Set-up steps run with a fake runner: which programs run, in which order, with what, and what is
// said when one of them fails. The work directory is an ordinary temporary one.
class PackageStepsTest : public testing::Test {
  protected:
    void SetUp() override {
        operationLog().Clear();
        // The process id keeps concurrent test processes from sharing one work directory.
        work = testing::TempDir() + "qor-steps-" + std::to_string(::getpid());
        fs::remove_all(work);
        fs::create_directories(work);
        fs::create_directories(
            paths::Get().dpkgInfoDir);  // the package's entries are cleared there on failure
    }
    void TearDown() override {
        operationLog().Clear();
        fs::remove_all(work);
    }

    // Every test installs the same package name and version; only the file name and the platform
    // check vary.
    PackageFile Package(const std::string& fileName, bool checkPlatform = false) const {
        return PackageFile{.name = "qor-fake-demo",
                           .version = "1.0",
                           .workDir = work,
                           .fileName = fileName,
                           .checkPlatform = checkPlatform};
    }

    std::string work;
    FakeRunner runner;
};

// A .deb file skips decryption and unpacking: dpkg -i on the file is the only program run, and
// nothing is printed.
TEST_F(PackageStepsTest, ADebGoesStraightToDpkg) {
    test::StdoutCapture out;
    ASSERT_TRUE(doInstall(runner, Package("demo_1.0_arm64.deb")));
    EXPECT_EQ(runner.calls,
              (std::vector<FakeRunner::Call>{{"execute", {"dpkg", "-i", work + "/demo_1.0_arm64.deb"}, ""}}));
    EXPECT_EQ(operationLog().Joined(), "Start to install qor-fake-demo 1.0\n");
    EXPECT_EQ(out.Take(), "");
}

// For a .qor.gpg file, five programs run in turn: gpg, tar, pre.sh, dpkg and post.sh, each path
// built from the file name with ".qor.gpg" removed.
TEST_F(PackageStepsTest, AnArchiveFromTheCenterIsDecryptedUnpackedAndSetUp) {
    const PackageFile package = Package("demo_1.0_arm64.qor.gpg");
    const std::string base = work + "/demo_1.0_arm64";
    // The package brings its scripts: here they are there before their turns.
    test::WriteFile(work + "/pre.sh", "true\n");
    test::WriteFile(work + "/post.sh", "true\n");
    test::StdoutCapture out;
    ASSERT_TRUE(doInstall(runner, package));
    EXPECT_EQ(out.Take(), "Execute gpg command successfully!\nExecute tar command successfully!\n");

    ASSERT_EQ(runner.calls.size(), 5u);
    // gpg gets the passphrase on its standard input and a private home beside the package, gone
    // once it has run.
    const FakeRunner::Call& gpg = runner.calls[0];
    EXPECT_EQ(gpg.how, "input");
    EXPECT_EQ(gpg.input, std::string(settings::kPackagePassphrase) + "\n");
    ASSERT_EQ(gpg.argv.size(), 14u);
    // Index 6 is the value after "--homedir"; the name is not fixed, so it is taken from the call
    // itself.
    const std::string home = gpg.argv[6];
    EXPECT_TRUE(home.starts_with(work + "/.gnupg-")) << home;
    EXPECT_FALSE(test::PathExists(home));
    EXPECT_EQ(gpg.argv,
              (std::vector<std::string>{"gpg", "--batch", "--no-autostart", "--pinentry-mode", "loopback",
                                        "--homedir", home, "--passphrase-fd", "0", "--yes", "-o",
                                        base + ".qor", "--decrypt", base + ".qor.gpg"}));
    // tar runs through RunQuiet, while both scripts and dpkg go through Execute.
    const std::vector<FakeRunner::Call> rest(runner.calls.begin() + 1, runner.calls.end());
    EXPECT_EQ(rest, (std::vector<FakeRunner::Call>{
                        {"quiet", {"tar", "zxvfp", base + ".qor", "-C", work, "--no-overwrite-dir"}, ""},
                        {"execute", {"bash", work + "/pre.sh"}, ""},
                        {"execute", {"dpkg", "-i", base + ".deb"}, ""},
                        {"execute", {"bash", work + "/post.sh"}, ""},
                    }));
}

// executeSh is run without a pre.sh in work, so dpkg is its first program.
TEST_F(PackageStepsTest, AFailedDpkgEndsTheScriptsAndSaysSo) {
    test::WriteFile(work + "/post.sh", "true\n");
    runner.answer = [](const FakeRunner::Call& call) -> Status {
        if (call.argv.front() == "dpkg")
            return Fail("exit status 1");
        return {};
    };
    const std::string base = work + "/demo";
    test::StdoutCapture out;
    Status st = executeSh(runner, Package("demo.qor.gpg"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "exit status 1");
    // No pre.sh, and post.sh never gets its turn.
    EXPECT_EQ(runner.calls, (std::vector<FakeRunner::Call>{{"execute", {"dpkg", "-i", base + ".deb"}, ""}}));
    // The failure is printed three times over: dpkg's failure, the removal of the package's dpkg
    // info, and the script step's failure. The full-width exclamation mark is part of the expected
    // text and has to match byte for byte.
    EXPECT_EQ(out.Take(), "Execute dpkg -i " + base +
                              ".deb failed！err: exit status 1\n"
                              "delete qor-fake-demo dpkg info from /var/lib/dpkg/info successfully!\n"
                              "Failed to execute shell script within package. err:exit status 1\n");
}

// gpg fails, so only gpg is called, and work ends up empty: the fake runner writes nothing, and
// the private home is gone even after a failure.
TEST_F(PackageStepsTest, AFailedDecryptionStopsBeforeTheArchiveIsUnpacked) {
    runner.answer = [](const FakeRunner::Call& call) -> Status {
        if (call.argv.front() == "gpg")
            return Fail("exit status 2");
        return {};
    };
    test::StdoutCapture out;
    Status st = doInstall(runner, Package("demo.qor.gpg", true));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "exit status 2");
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].argv.front(), "gpg");
    EXPECT_EQ(out.Take(), "Execute gpg command failed. err: exit status 2\n");
    EXPECT_EQ(test::ListDir(work), std::vector<std::string>{});
}

// Once the process is being interrupted no program starts: each step says its program was not
// started, and tells no failure of it. Each case in a process of its own, which a signal has reached.
TEST_F(PackageStepsTest, AStepWhoseProgramAnInterruptKeptFromStartingSaysSo) {
    const std::string base = work + "/demo";
    const std::string dpkgInfo = "delete qor-fake-demo dpkg info from /var/lib/dpkg/info successfully!\n";
    const std::string notStarted = " was not started: the install was interrupted.\n";
    // Whether pre.sh is present decides whether executeSh's first program is bash or dpkg.
    auto setUp = [&](bool withPreSh) {
        if (withPreSh)
            test::WriteFile(work + "/pre.sh", "true\n");
        else
            fs::remove(work + "/pre.sh");
        return executeSh(command::SystemRunner(), Package("demo.qor.gpg"));
    };
    struct Case {
        std::string program;  // the one not started
        std::function<Status()> step;
        std::string said;
    };
    const Case cases[] = {
        {"gpg", [&] { return doInstall(command::SystemRunner(), Package("demo.qor.gpg")); },
         "gpg" + notStarted},
        {"tar", [&] { return execTar(command::SystemRunner(), base, work); }, "tar" + notStarted},
        {"bash", [&] { return setUp(true); }, "pre.sh" + notStarted + dpkgInfo},
        {"dpkg", [&] { return setUp(false); }, "dpkg -i" + notStarted + dpkgInfo},
    };
    for (const Case& c : cases) {
        // InChild runs the step in a separate process, so the interrupt that MarkTaken records
        // stays out of later cases and tests.
        test::ChildResult child = test::InChild([&] {
            interrupt::MarkTaken();
            Status st = c.step();
            // "started" stands for a step that succeeded, and it never equals the expected error.
            return st ? std::string("started") : st.error().text;
        });
        // The error names the program that would have been executed (bash for pre.sh), while the
        // printed line names the step. For bash and dpkg, the dpkg info cleanup still runs and
        // prints.
        EXPECT_EQ(child.result, "exec " + c.program + ": Interrupted system call");
        EXPECT_EQ(child.out, c.said) << c.program;
    }
}

}  // namespace
}  // namespace qor::service
