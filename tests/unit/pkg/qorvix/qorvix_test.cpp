/*
 * Runs the platform getters against a platform-info file in each form they must cope with: absent,
 * empty, AES-encrypted JSON that is full, partial, differently cased or of the wrong types, and
 * text that is not base64 or not JSON. Each case runs in a fresh child process because the answers
 * are taken from the file once per process. Each case checks both the joined answers and what the
 * child printed. Package requirement files are plain JSON, and GetQorAppPtfInfo reads them from
 * the path it is given on each call.
 */
#include "internal/pkg/qorvix/qorvix.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/pkg/aes/aes.h"
#include "internal/pkg/paths/paths.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"

namespace qor::qorvix {
namespace {

using test::InChild;

// The three answers every command builds on, as one text.
std::string Answers() {
    return GetQorVersion() + "|" + GetPlatformVer() + "|" + GetQorSn();
}

TEST(Platform, AnswersAndDefaults) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file at all
        std::string answers;
        std::string out;
    };
    const auto enc = [](const std::string& json) { return aes::AesEncrypt(json); };
    const Case cases[] = {
        {"missing", std::nullopt, "2.0.0.0|any-any-any|", paths::Get().platformInfo + " not found\n"},
        {"empty", "", "2.0.0.0|any-any-any|", ""},
        {"full",
         enc(R"({"sn":"SN1","platform":"qx","versionName":"3.1.2","npuVersion":"1","linuxVersion":"22.04",)"
             R"("buildNumber":"45","edition":"pro"})"),
         "3.1.2.45|qx-22.04-pro|SN1", ""},
        {"partial", enc(R"({"platform":"x","linuxVersion":"22.04"})"), "2.0.0.0|x-22.04-any|", ""},
        {"version only", enc(R"({"versionName":"3.1"})"), "3.1.0|any-any-any|", ""},
        {"keys in any case", enc(R"({"SN":"s","VERSIONNAME":"4.0.0","BuildNumber":"9","Edition":"e"})"),
         "4.0.0.9|any-any-e|s", ""},
        {"wrong type", enc(R"({"sn":5,"platform":"p","edition":["x"]})"), "2.0.0.0|p-any-any|", ""},
        {"a number beyond 64 bits",
         enc(R"({"sn":"S","platform":"p","linuxVersion":123456789012345678901234567890,"edition":"e"})"),
         "2.0.0.0|p-any-e|S", ""},
        {"not json", enc("not json"), "2.0.0.0|any-any-any|", ""},
        {"not base64", "%%%%", "2.0.0.0|any-any-any|", ""},
        {"spaces and more lines", "  " + enc(R"({"sn":"A"})") + " \t\r\nsecond line\n",
         "2.0.0.0|any-any-any|A", ""},
    };
    for (const Case& c : cases) {
        // Only the missing case leaves the file unwritten; r carries the child's exit status, the
        // returned answers and its standard output.
        auto r = InChild([&] {
            if (c.file)
                test::WriteFile(paths::Get().platformInfo, *c.file);
            return Answers();
        });
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.result, c.answers) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        // Removing the tree under the root after each case means a later case that writes nothing
        // finds no file.
        std::filesystem::remove_all(paths::Get().root + "/etc/opt/qorvix");
    }
}

TEST(Platform, FileIsReadOncePerProcess) {
    auto r = InChild([] {
        // Two calls before the file exists print the not-found line once, and the file written
        // afterwards is never read in this process.
        std::string first = Answers() + " " + Answers();  // the missing file is reported once
        test::WriteFile(paths::Get().platformInfo, aes::AesEncrypt(R"({"versionName":"9.9.9","sn":"late"})"));
        return first + " " + Answers();
    });
    EXPECT_EQ(r.result, "2.0.0.0|any-any-any| 2.0.0.0|any-any-any| 2.0.0.0|any-any-any|");
    EXPECT_EQ(r.out, paths::Get().platformInfo + " not found\n");

    // A first successful read wins the same way: the rewritten file leaves the serial at "first".
    r = InChild([] {
        test::WriteFile(paths::Get().platformInfo,
                        aes::AesEncrypt(R"({"versionName":"1.2.3","sn":"first"})"));
        std::string first = Answers();
        test::WriteFile(paths::Get().platformInfo,
                        aes::AesEncrypt(R"({"versionName":"9.9.9","sn":"second"})"));
        return first + " " + Answers();
    });
    EXPECT_EQ(r.result, "1.2.3.0|any-any-any|first 1.2.3.0|any-any-any|first");
    EXPECT_EQ(r.out, "");
    std::filesystem::remove_all(paths::Get().root + "/etc/opt/qorvix");
}

TEST(Platform, PackageRequirementsFile) {
    const std::string path = test::ScratchDir() + "/qorvix/demo.json";
    // Trailing text after the object and unrelated keys are accepted; the cut-off object written
    // next is an error.
    test::WriteFile(path, R"({"Minimum_Qorvix_Version":"2.1.0","other":[1]} trailing)");
    auto info = GetQorAppPtfInfo(path);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->MinQorvixVersion, "2.1.0");

    test::WriteFile(path, R"({"minimum_qorvix_version":)");
    EXPECT_FALSE(GetQorAppPtfInfo(path));

    std::filesystem::remove_all(test::ScratchDir() + "/qorvix");
    // Once the directory is gone, the error text names the path.
    auto missing = GetQorAppPtfInfo(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, path + " is not existed");
}

}  // namespace
}  // namespace qor::qorvix
