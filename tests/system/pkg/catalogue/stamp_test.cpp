// The mark of a checked catalogue and the index it keeps of a compact one, as root writes and reads
// them: what it says is only taken when the whole mark fits the file it names.
#include "internal/pkg/catalogue/stamp.h"

#include <fcntl.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/paths/paths.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::catalogue {
namespace {

class StampTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(paths::Get().stateDir); }
    void TearDown() override {
        std::filesystem::remove(paths::Get().appCenterJson);
        std::filesystem::remove(paths::Get().catalogueStamp);
    }

    // A compact catalogue of these apps put in place, open, and marked with its index.
    file::Fd PutInPlace(const std::vector<model::AppInfoStruct>& apps) {
        model::CacheFileStruct cache;
        cache.Origin = "https://c";
        cache.Apps = apps;
        test::WriteFile(paths::Get().appCenterJson, model::Encode(cache) + "\n");
        auto index = Check(paths::Get().appCenterJson);
        EXPECT_TRUE(index && *index);
        file::Fd fd(::open(paths::Get().appCenterJson.c_str(), O_RDONLY | O_CLOEXEC));
        Stamp(fd.get(), Mark::kCompact, &**index);
        return fd;
    }
};

std::vector<model::AppInfoStruct> Apps() {
    return {test::MakeApp(1, "a", "1.0"), test::MakeApp(2, "b", "1.0"), test::MakeApp(3, "a", "2.0"),
            test::MakeApp(2, "c", "1.0")};
}

TEST_F(StampTest, TheIndexFindsEachEntryByPackageAndById) {
    const auto apps = Apps();
    file::Fd fd = PutInPlace(apps);
    const std::string text = test::ReadFile(paths::Get().appCenterJson);
    Stamped stamped = StampOf(fd.get());
    ASSERT_EQ(stamped.mark, Mark::kCompact);
    ASSERT_TRUE(stamped.index);
    auto entries = [&](const std::optional<MarkedIndex::Found>& found) {
        std::vector<std::string> out;
        EXPECT_TRUE(found);
        for (const Place& p : found ? found->places : std::vector<Place>{})
            out.push_back(text.substr(p.offset, p.length));
        return out;
    };
    EXPECT_EQ(entries(stamped.index->OfPackage("a")),
              (std::vector{model::Encode(apps[0]), model::Encode(apps[2])}));
    EXPECT_EQ(entries(stamped.index->OfId(2)), (std::vector{model::Encode(apps[1]), model::Encode(apps[3])}));
    EXPECT_EQ(entries(stamped.index->OfPackage("nowhere")), std::vector<std::string>{});
    EXPECT_EQ(stamped.index->OfPackage("a")->end + 3, text.size());  // "]}\n"
}

// The index of a copy with one entry replaced, made from the old index, is the index of the new file
// built afresh.
TEST_F(StampTest, AReplacedEntrysIndexIsTheNewFilesOwn) {
    auto apps = Apps();
    file::Fd old = PutInPlace(apps);
    Stamped stamped = StampOf(old.get());
    ASSERT_TRUE(stamped.index);
    auto found = stamped.index->OfId(2);
    ASSERT_TRUE(found);
    const Place at = found->places.front();
    apps[1] = test::MakeApp(2, "b-renamed", "10.0.1");
    apps[1].Description = "longer than it was";

    model::CacheFileStruct cache;
    cache.Origin = "https://c";
    cache.Apps = apps;
    const std::string now = paths::Get().stateDir + "/now.json";
    test::WriteFile(now, model::Encode(cache) + "\n");
    std::filesystem::rename(now, paths::Get().appCenterJson);
    file::Fd fd(::open(paths::Get().appCenterJson.c_str(), O_RDONLY | O_CLOEXEC));
    stamped.index->StampReplaced(fd.get(), at, model::Encode(apps[1]).size(), apps[1].Package, apps[1].Id);
    const std::string patched = test::ReadFile(paths::Get().catalogueStamp);

    auto fresh = Check(paths::Get().appCenterJson);
    ASSERT_TRUE(fresh && *fresh);
    Stamp(fd.get(), Mark::kCompact, &**fresh);
    EXPECT_EQ(patched, test::ReadFile(paths::Get().catalogueStamp));
    EXPECT_EQ(StampOf(fd.get()).mark, Mark::kCompact);
}

// A mark that does not fit the file it names, whole, proves nothing; an index whose entries run past
// the file finds nothing.
TEST_F(StampTest, AMarkThatDoesNotFitIsNoMark) {
    file::Fd fd = PutInPlace(Apps());
    const std::string good = test::ReadFile(paths::Get().catalogueStamp);
    const size_t line = good.find('\n') + 1;
    auto with = [&](std::string mark) {
        test::WriteFile(paths::Get().catalogueStamp, mark);
        return StampOf(fd.get());
    };
    auto count = [&](uint64_t n) {
        std::string mark = good;
        mark.replace(line + 8, 8, std::string(reinterpret_cast<const char*>(&n), 8));
        return mark;
    };
    const std::pair<const char*, std::string> damaged[] = {
        {"a byte short", good.substr(0, good.size() - 1)}, {"a byte more", good + "x"},
        {"the line alone", good.substr(0, line)},          {"more entries than it holds", count(5)},
        {"fewer entries than it holds", count(3)},         {"no end of line", good.substr(0, line - 1)},
    };
    for (const auto& [name, mark] : damaged)
        EXPECT_EQ(with(mark).mark, Mark::kNone) << name;
    EXPECT_EQ(with(good).mark, Mark::kCompact);

    // The last entry said to be longer than the file allows.
    std::string longer = good;
    uint32_t length = 0;
    const size_t last = good.size() - 4;
    std::memcpy(&length, good.data() + last, 4);
    length += 10;
    longer.replace(last, 4, std::string(reinterpret_cast<const char*>(&length), 4));
    Stamped stamped = with(longer);
    ASSERT_EQ(stamped.mark, Mark::kCompact);
    EXPECT_FALSE(stamped.index->OfPackage("a"));
}

}  // namespace
}  // namespace qor::catalogue
