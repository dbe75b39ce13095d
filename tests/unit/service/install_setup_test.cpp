#include "internal/service/install_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/pkg/logs/text.h"
#include "internal/pkg/paths/paths.h"
#include "internal/service/install_online.h"
#include "internal/service/operation_log.h"
#include "tests/support/capture.h"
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
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ASSERT_EQ(::write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(p[1]);
        EXPECT_EQ(ReadWord(p[0]), c.word) << logs::Quote(c.input);
        // Nothing past the word's end is consumed: a later question would get the next word.
        char buf[64];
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

    const std::string work = paths::Get().tempDir + "/sys-unit";
    const std::string apps = paths::Get().applicationsDir;
};

TEST_F(PackageSetupTest, RefusesFilesOfAnyOtherForm) {
    for (std::string name : {"demo_1.0_arm64.qor", "demo.QOR.GPG", "demo_1.0.zip", "demo.deb.txt"}) {
        operationLog().Clear();
        test::StdoutCapture out;
        Status st = doInstall("demo", name, work, "1.0", false);
        ASSERT_FALSE(st) << name;
        EXPECT_EQ(st.error().text, "Invalid package file format.");
        EXPECT_EQ(out.Take(), "Invalid package file format.\n") << name;
        EXPECT_EQ(operationLog().Joined(), "Start to install demo 1.0\n");
    }
}

TEST_F(PackageSetupTest, DecryptsAndUnpacksAnArchive) {
    auto sealed = test::BuildQorGpg({{"demo_1.0_arm64.deb", "inner package"}, {"pre.sh", "echo pre\n"}});
    ASSERT_TRUE(sealed) << sealed.error().text;
    test::WriteFile(work + "/demo_1.0_arm64.qor.gpg", *sealed);
    const std::string base = work + "/demo_1.0_arm64";

    test::StdoutCapture out;
    ASSERT_TRUE(execGpg(base, base + ".qor.gpg"));
    ASSERT_TRUE(execTar(base, work));
    EXPECT_EQ(out.Take(), "Execute gpg command successfully!\nExecute tar command successfully!\n");
    EXPECT_EQ(test::ReadFile(base + ".deb"), "inner package");
    EXPECT_EQ(test::ReadFile(work + "/pre.sh"), "echo pre\n");
    // gpg's private home went with the decryption.
    EXPECT_EQ(test::ListDir(work), (std::vector<std::string>{"demo_1.0_arm64.deb", "demo_1.0_arm64.qor",
                                                             "demo_1.0_arm64.qor.gpg", "pre.sh"}));
}

TEST_F(PackageSetupTest, AFailedDecryptionLeavesNoOutput) {
    auto foreign = test::BuildQorGpg({{"demo.deb", std::string(200000, 'x')}}, "another passphrase");
    auto good = test::BuildQorGpg({{"demo.deb", std::string(200000, 'x')}});
    ASSERT_TRUE(foreign && good);
    std::string tampered = *good;
    tampered[tampered.size() - 30] ^= 0x55;  // inside the encrypted data: only the integrity check sees it

    for (const auto& [what, bytes] :
         {std::pair{"wrong passphrase", *foreign}, std::pair{"tampered", tampered},
          std::pair{"not encrypted", std::string("plain text")}}) {
        fs::remove_all(work);
        fs::create_directories(work);
        const std::string base = work + "/demo";
        test::WriteFile(base + ".qor.gpg", bytes);
        test::StdoutCapture out;
        Status st = execGpg(base, base + ".qor.gpg");
        ASSERT_FALSE(st) << what;
        EXPECT_EQ(st.error().text, "exit status 2") << what;
        EXPECT_EQ(out.Take(), "Execute gpg command failed. err: exit status 2\n") << what;
        EXPECT_EQ(test::ListDir(work), std::vector<std::string>{"demo.qor.gpg"}) << what;
    }
}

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
    test::WriteFile(record, "{\"package\": ");
    test::StdoutCapture out;
    auto path = checkFileComplete("demo");
    ASSERT_FALSE(path);
    EXPECT_EQ(operationLog().Joined(), "Read package json failed: " + path.error().text + "\n");
    EXPECT_TRUE(out.Take().starts_with("Failed to unmarshal application json file. err: "));
}

}  // namespace
}  // namespace qor::service
