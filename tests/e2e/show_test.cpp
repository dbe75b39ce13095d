// qor-pkg show through the built binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/catalogue/mark.h"
#include "internal/pkg/file/file.h"
#include "tests/e2e/query_fixture.h"

namespace qor::test {
namespace {

const std::string kWrong = "qor-pkg [show] : Please enter the correct parameter\n";
const std::string kUsage =
    "usage: \n qor-pkg [show]\t\t\tShow package details.\n\noptional arguments:\n -h, help   show this help "
    "message\n";
const std::string kNotExist = "Package not exist, please try run qor-pkg update.\n";

model::DependsAppInfo Dependency(std::string package, std::string version, std::string compare) {
    model::DependsAppInfo d;
    d.Package = std::move(package);
    d.AppVersion = std::move(version);
    d.Compare = std::move(compare);
    return d;
}

class ShowTest : public QueryTest {
  protected:
    void SetUp() override {
        QueryTest::SetUp();
        model::AppInfoStruct demo = App("demo", "1.2.0");
        demo.EnName = "Demo";
        demo.Author = "Qorvix Team";
        demo.EnDescription = "Shows: what it can do";
        demo.GUI = true;
        demo.UpdateTime = "2024-05-01 12:30:45";
        demo.MinimumQorvixVersion = "2.0.0.0";
        demo.AppSize = 12.5f;  // a tie: to the even neighbour
        demo.DependsApps = std::vector{Dependency("libdemo", "1.0", ">="), Dependency("helper", "2.1", "=")};

        model::AppInfoStruct bare = App("bare", "");
        bare.EnName.clear();
        bare.Author.clear();
        bare.EnDescription.clear();
        bare.UpdateTime.clear();
        bare.MinimumQorvixVersion.clear();
        bare.AppSize = 0;
        bare.GUI = false;

        model::AppInfoStruct help = App("help", "0.1");
        model::AppInfoStruct twiceOld = App("twice", "1.0");
        model::AppInfoStruct twiceNew = App("twice", "2.0");
        WriteCatalogue({twiceOld, demo, bare, help, twiceNew});
    }

    const std::string demoLines =
        "Package: demo\nName: Demo\nAuthor: Qorvix Team\nDescription: Shows: what it can do\nGUI: true\n"
        "UpdateTime: 2024-05-01 12:30:45\nVersion: 1.2.0\nMinimumQorvixVersion: 2.0.0.0\nAppSize: 12\n"
        "DependsApps: libdemo>=1.0, helper>=2.1\n";
};

TEST_F(ShowTest, CatalogueOnlyInstalledOnlyAndBoth) {
    // Only in the catalogue: its lines and an empty line.
    EXPECT_EQ(Out({"show", "demo"}), demoLines + "\n");
    EXPECT_EQ(Out({"show", "bare"}), "Package: bare\nGUI: false\n\n");

    WriteRecord("demo.json", RecordJson("demo", "1.1.0", "/opt/demo/run.sh", 8080));
    EXPECT_EQ(Out({"show", "demo"}), demoLines + "ScriptPath: /opt/demo/run.sh\nPort: 8080\n");

    // Installed but not in the catalogue: the two record lines alone.
    WriteRecord("local-only.json", RecordJson("local-only", "0.1", "/opt/l.sh", 9));
    EXPECT_EQ(Out({"show", "local-only"}), "ScriptPath: /opt/l.sh\nPort: 9\n");

    EXPECT_EQ(Out({"show", "nowhere"}), kNotExist);
    EXPECT_EQ(Out({"show", "Demo"}), kNotExist);  // names are compared exactly
    EXPECT_EQ(Out({"show", "../demo"}), kNotExist);
}

TEST_F(ShowTest, OneAttribute) {
    WriteRecord("help.json", RecordJson("help", "0.1", "/opt/help.sh", 7001));
    struct Case {
        std::string package, attribute, out;
    };
    const Case cases[] = {
        {"demo", "Version", "1.2.0\n"},
        {"demo", "version", "\n"},  // letter case counts
        {"demo", "UpdateTime", "2024-05-01 12:30:45\n"},
        {"demo", "Description", "Shows: what it can do\n"},
        {"demo", "DependsApps", "libdemo>=1.0, helper>=2.1\n"},
        {"demo", "AppSize", "12\n"},
        {"demo", "GUI", "true\n"},
        {"demo", "Port", "\n"},  // not installed
        {"demo", "Shows", "\n"},
        {"bare", "Name", "\n"},
        {"help", "Port", "7001\n"},
        {"help", "Version", "0.1\n"},
        {"twice", "Version", "2.0\n"},  // the later entry counts
        {"nowhere", "Version", kNotExist},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Out({"show", c.package, "-f", c.attribute}), c.out) << c.package << " " << c.attribute;
}

TEST_F(ShowTest, SizesRoundToTheNearestEvenOnTies) {
    struct Case {
        float size;
        std::string out;  // empty: no line
    };
    const Case cases[] = {{0.5f, "0"}, {1.5f, "2"}, {2.5f, "2"}, {3.49f, "3"}, {3.5f, "4"}, {0, ""}};
    for (const Case& c : cases) {
        model::AppInfoStruct a = App("sized", "1.0");
        a.AppSize = c.size;
        WriteCatalogue({a});
        std::string out = Out({"show", "sized"});
        size_t at = out.find("AppSize: ");
        if (c.out.empty()) {
            EXPECT_EQ(at, std::string::npos) << out;
        } else {
            ASSERT_NE(at, std::string::npos) << c.size;
            EXPECT_EQ(out.substr(at, out.find('\n', at) - at), "AppSize: " + c.out) << c.size;
        }
    }
}

TEST_F(ShowTest, AnUnreadableRecordStopsIt) {
    WriteRecord("demo.json", R"({"package":"demo","port":"8080"})");
    std::string out = Out({"show", "demo"});
    EXPECT_TRUE(out.starts_with("Failed to unmarshal application json file. err: ")) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;

    // Without a catalogue nothing is shown, not even for an installed package.
    WriteRecord("demo.json", RecordJson("demo", "1.1.0", "/opt/demo/run.sh", 8080));
    std::filesystem::remove(kCatalogueFile);
    EXPECT_EQ(Out({"show", "demo"}), kNoCatalogue + "Failed to get package list file. err: No content\n");
}

// A catalogue the decoder refuses is refused by show too, unless root's own mark says that this very
// file was checked whole: a mark that another user owns or may change, a mark of another file or a
// link is no proof, and the catalogue is checked whole as if there were none.
TEST_F(ShowTest, AMarkCountsOnlyWhenItIsRootsOwnAndMatchesTheFile) {
    const std::string good = ReadFile(kCatalogueFile);
    auto spoiled = [&](const std::string& entry) {
        std::string text = good;
        text.insert(text.rfind(']'), "," + entry);
        return text;
    };
    const std::pair<const char*, std::string> refused[] = {
        {"a value of the wrong type", spoiled(R"({"id":"x"})")},
        {"a number out of range", spoiled(R"({"id":18446744073709551615})")},
        {"bad UTF-8", spoiled("{\"name\":\"\xff\"}")},
        {"a float out of range", spoiled(R"({"app_size":1e40})")},
    };
    const std::vector<std::string> show = {"show", "demo", "-f", "Version"};
    const std::string kMark = kCatalogueMark;
    for (const auto& [kind, text] : refused) {
        SCOPED_TRACE(kind);
        WriteCatalogue(text);
        std::filesystem::remove(kMark);
        const std::string refusal = Out(show);
        EXPECT_TRUE(refusal.starts_with("Failed to get package list file. err: json: ")) << refusal;
        EXPECT_EQ(Out({"show", "demo"}), refusal);

        // Stale: the mark of the file before it was changed.
        WriteCatalogue(good);
        PlaceCatalogue();
        WriteCatalogue(text);
        EXPECT_EQ(Out(show), refusal);

        // Matching, but another user's, or writable by others, or reached through a link (root's
        // commands may drop such a mark, so each case writes it anew).
        const std::string body = ReadFile(kMark);
        Remark();
        ASSERT_EQ(::chown(kMark.c_str(), 65534, 65534), 0);
        EXPECT_EQ(Out(show), refusal);
        for (mode_t mode : {0664, 0646, 0666}) {
            WriteFile(kMark, body, 0644);
            Remark();
            ASSERT_EQ(::chmod(kMark.c_str(), mode), 0);
            EXPECT_EQ(Out(show), refusal) << mode;
        }
        // Written within a time-stamp step of the file's last change.
        WriteFile(kMark, body, 0644);
        Remark();
        struct stat file {};
        ASSERT_EQ(::stat(kCatalogueFile.c_str(), &file), 0);
        const struct timespec times[2] = {{0, UTIME_OMIT}, file.st_ctim};
        ASSERT_EQ(::utimensat(AT_FDCWD, kMark.c_str(), times, 0), 0);
        EXPECT_EQ(Out(show), refusal);
        WriteFile(kMark, body, 0644);
        Remark();
        std::filesystem::rename(kMark, kMark + ".real");
        std::filesystem::create_symlink(kMark + ".real", kMark);
        EXPECT_EQ(Out(show), refusal);
        std::filesystem::remove(kMark);
        std::filesystem::rename(kMark + ".real", kMark);
        Remark();

        // Root's own mark of this file: the entry is found without checking the others.
        EXPECT_EQ(Out(show), "1.2.0\n");
        EXPECT_EQ(Out({"show", "demo"}), demoLines + "\n");
        EXPECT_EQ(Out({"show", "twice", "-f", "Version"}), "2.0\n");
        EXPECT_EQ(Out({"show", "nowhere"}), kNotExist);
        // As any user: the same mark, the same answer.
        RunOptions o;
        o.args = show;
        o.asNobody = true;
        EXPECT_EQ(RunTool(o).out, "1.2.0\n");
    }
}

// A catalogue checked whole and marked by the tool itself (the install's rewrite, or an update):
// show finds every package in it as a whole check finds it.
TEST_F(ShowTest, AMarkedCatalogueShowsWhatACheckedOneShows) {
    std::vector<std::string> outs;
    const std::vector<std::vector<std::string>> asked = {{"show", "demo"},
                                                         {"show", "twice"},
                                                         {"show", "bare", "-f", "GUI"},
                                                         {"show", "help", "-f", "Version"},
                                                         {"show", "nowhere"}};
    for (const auto& args : asked)
        outs.push_back(Out(args));
    PlaceCatalogue();
    for (size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(Out(asked[i]), outs[i]) << asked[i][1];
}

// A catalogue in the writer's form, marked with where its entries lie (as update and the install
// mark theirs): show reads only the entries that may be the package, and finds what a whole check
// finds, among names whose index hashes are equal too. An index that does not hold true to the file
// sends show back to the whole check.
TEST_F(ShowTest, AnIndexedCatalogueShowsWhatACheckedOneShows) {
    model::AppInfoStruct decoy = App("decoy", "4.0", "demo");
    decoy.Description = "nowhere";
    ASSERT_EQ(catalogue::PackageHash("panc4v"), catalogue::PackageHash("pbha0a"));  // FNV-1a 32
    WriteCatalogue({App("twice", "1.0"), App("panc4v", "5.0"), decoy, App("pbha0a", "6.0"),
                    App("we\"ird\\\u00e9", "3.0"), App("twice", "2.0"), App("demo", "1.2.0")});
    const std::vector<std::vector<std::string>> asked = {
        {"show", "twice", "-f", "Version"}, {"show", "panc4v"}, {"show", "pbha0a"},
        {"show", "we\"ird\\\u00e9"},        {"show", "decoy"},  {"show", "nowhere"},
        {"show", "demo", "-f", "Version"}};
    std::vector<std::string> outs;
    for (const auto& args : asked)
        outs.push_back(Out(args));
    EXPECT_EQ(outs[0], "2.0\n");
    EXPECT_EQ(outs[5], kNotExist);

    PlaceCatalogue();
    const std::string text = ReadFile(kCatalogueFile);
    ASSERT_EQ(MarkLine(ReadFile(kCatalogueMark)), CatalogueMark(kCatalogueFile));
    for (size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(Out(asked[i]), outs[i]) << asked[i][1];

    // Only the entries the index names for the package are read: a fault elsewhere (made after the
    // index, in as many bytes) is not met, as a whole check would meet it.
    std::string spoiled = text;
    const size_t decoyAt = spoiled.find("\"nowhere\"");
    spoiled.replace(decoyAt, 9, "\"nowh\xffre\"");
    WriteCatalogue(spoiled);
    Remark();
    EXPECT_EQ(Out(asked.back()), "1.2.0\n");
    std::filesystem::remove(kCatalogueMark);
    EXPECT_TRUE(Out(asked.back()).starts_with("Failed to get package list file. err: json: "));
    WriteCatalogue(text);
    PlaceCatalogue();

    // Each entry said to begin a byte later than it does.
    std::string mark = ReadFile(kCatalogueMark);
    const size_t sections = mark.find('\n') + 1 + 32;
    uint64_t count = 0;
    std::memcpy(&count, mark.data() + sections - 24, 8);
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t offset = 0;
        std::memcpy(&offset, mark.data() + sections + 8 * count + 8 * k, 8);
        ++offset;
        std::memcpy(mark.data() + sections + 8 * count + 8 * k, &offset, 8);
    }
    WriteFile(kCatalogueMark, mark, 0644);
    Remark();
    for (size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(Out(asked[i]), outs[i]) << asked[i][1];
}

// A catalogue whose entries carry values under keys no record has (numbers no 64-bit integer or
// double holds, lone surrogates, nesting ten thousand deep) lists and shows as it would without them,
// checked whole or marked as checked.
TEST_F(ShowTest, ValuesUnderUnknownKeysArePassedOver) {
    const std::vector<std::string> asked[] = {
        {"list"}, {"search", "demo"}, {"show", "demo"}, {"show", "help"}};
    std::vector<std::string> plain;
    for (const auto& args : asked)
        plain.push_back(Out(args));
    ASSERT_TRUE(plain[2].starts_with("Package: demo\n")) << plain[2];

    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    std::string text = ReadFile(kCatalogueFile);
    for (const char* package : {"\"package\":\"demo\"", "\"package\":\"help\""}) {
        const size_t at = text.find(package);
        ASSERT_NE(at, std::string::npos) << package;
        text.insert(at, R"("installs":123456789012345678901234567890,"ratio":1e400,"min":-1e999,)"
                        R"("note":"\udc00","nest":)" +
                            deep + ",");
    }
    text.insert(text.rfind('}'), R"(,"served":18446744073709551616)");
    WriteCatalogue(text);
    for (size_t i = 0; i < std::size(asked); ++i)
        EXPECT_EQ(Out(asked[i]), plain[i]) << asked[i][0];
    PlaceCatalogue();
    for (size_t i = 0; i < std::size(asked); ++i)
        EXPECT_EQ(Out(asked[i]), plain[i]) << asked[i][0] << " (placed)";
}

TEST_F(ShowTest, Grammar) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"show", "help"}, kUsage},
        {{"show", "-h"}, kUsage},
        {{"show", "help", "-f", "Version"}, "0.1\n"},  // the package named help
        {{"show"}, kWrong},
        {{"show", "demo", "extra"}, kWrong},
        {{"show", "demo", "-x", "Version"}, kWrong},
        {{"show", "demo", "-f"}, kWrong},
        {{"show", "demo", "-f", "Version", "more"}, kWrong},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Out(c.args), c.out) << c.args.size();
}

}  // namespace
}  // namespace qor::test
