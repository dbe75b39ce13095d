// The mark beside a placed catalogue: what it says is only taken when the whole mark fits the file
// it names, is its owner's alone, and was written after the file's last change by more than one
// step of the file system's time stamps.
#include "internal/pkg/catalogue/mark.h"

#include <fcntl.h>
#include <sys/stat.h>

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

class MarkTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(paths::Get().stateDir); }
    void TearDown() override {
        std::filesystem::remove(paths::Get().appCenterJson);
        std::filesystem::remove(paths::Get().catalogueMark);
    }

    // A catalogue of these apps put in place as update puts it, open.
    file::Fd PutInPlace(const std::vector<model::AppInfoStruct>& apps) {
        model::CacheFileStruct cache;
        cache.Origin = "https://c";
        cache.Apps = apps;
        const std::string staged = paths::Get().stateDir + "/staged.json";
        test::WriteFile(staged, model::Encode(cache));
        EXPECT_TRUE(Place(staged, [] { return Status{}; }));
        std::filesystem::remove(staged);
        return file::Fd(::open(paths::Get().appCenterJson.c_str(), O_RDONLY | O_CLOEXEC));
    }
};

std::vector<model::AppInfoStruct> Apps() {
    return {test::MakeApp(1, "a", "1.0"), test::MakeApp(2, "b", "1.0"), test::MakeApp(3, "a", "2.0"),
            test::MakeApp(2, "c", "1.0")};
}

TEST_F(MarkTest, TheIndexFindsEachEntryByPackageAndById) {
    const auto apps = Apps();
    file::Fd fd = PutInPlace(apps);
    const std::string text = test::ReadFile(paths::Get().appCenterJson);
    auto mark = Marked::Of(fd.get());
    ASSERT_TRUE(mark);
    auto entries = [&](const std::optional<std::vector<Spot>>& found) {
        std::vector<std::string> out;
        EXPECT_TRUE(found);
        for (const Spot& p : found.value_or(std::vector<Spot>{}))
            out.push_back(text.substr(p.offset, p.length));
        return out;
    };
    EXPECT_EQ(entries(mark->OfPackage("a")), (std::vector{model::Encode(apps[0]), model::Encode(apps[2])}));
    EXPECT_EQ(entries(mark->OfId(2)), (std::vector{model::Encode(apps[1]), model::Encode(apps[3])}));
    EXPECT_EQ(entries(mark->OfPackage("nowhere")), std::vector<std::string>{});
    EXPECT_EQ(mark->end() + 3, text.size());  // "]}\n"
}

// A mark that does not fit the file it names, whole, proves nothing; an index whose entries run past
// the file finds nothing.
TEST_F(MarkTest, AMarkThatDoesNotFitIsNoMark) {
    file::Fd fd = PutInPlace(Apps());
    const std::string good = test::ReadFile(paths::Get().catalogueMark);
    const size_t line = good.find('\n') + 1;
    auto with = [&](std::string mark) {
        test::WriteFile(paths::Get().catalogueMark, mark);
        // Written well after the catalogue, so only what it says counts.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
        ::utimensat(AT_FDCWD, paths::Get().catalogueMark.c_str(), times, 0);
        return Marked::Of(fd.get());
    };
    auto header = [&](int field, uint64_t n) {
        std::string mark = good;
        mark.replace(line + 8 * field, 8, std::string(reinterpret_cast<const char*>(&n), 8));
        return mark;
    };
    std::string version = good;
    version.replace(good.find(" 3 "), 3, " 2 ");
    const std::pair<const char*, std::string> damaged[] = {
        {"a byte short", good.substr(0, good.size() - 1)},
        {"a byte more", good + "x"},
        {"the line alone", good.substr(0, line)},
        {"more entries than it holds", header(1, 5)},
        {"fewer entries than it holds", header(1, 3)},
        {"more row bytes than it holds", header(3, good.size())},
        {"an end past the file", header(2, 1 << 20)},
        {"no end of line", good.substr(0, line - 1)},
        {"another version", version},
    };
    for (const auto& [name, mark] : damaged)
        EXPECT_FALSE(with(mark)) << name;
    ASSERT_TRUE(with(good));

    // An entry said to begin past where the file's entries end.
    std::string past = good;
    uint64_t offset = 0;
    const size_t offsets = line + 32 + 8 * 4;
    std::memcpy(&offset, good.data() + offsets + 8 * 2, 8);
    offset += 1000;
    past.replace(offsets + 8 * 2, 8, std::string(reinterpret_cast<const char*>(&offset), 8));
    auto mark = with(past);
    ASSERT_TRUE(mark);
    EXPECT_FALSE(mark->OfPackage("a"));
}

// Who may have written a mark, and when: only the tool's own owner, with no one else allowed to
// change it, and only later than the file's last change by more than one time-stamp step.
TEST_F(MarkTest, AMarkCountsOnlyWhenItsOwnersAloneAndLaterThanTheFile) {
    file::Fd fd = PutInPlace(Apps());
    ASSERT_TRUE(Marked::Of(fd.get()));
    const std::string& mark = paths::Get().catalogueMark;
    ::chmod(mark.c_str(), 0664);
    EXPECT_FALSE(Marked::Of(fd.get())) << "writable by its group";
    ::chmod(mark.c_str(), 0646);
    EXPECT_FALSE(Marked::Of(fd.get())) << "writable by all";
    ::chmod(mark.c_str(), 0644);
    ASSERT_TRUE(Marked::Of(fd.get()));

    struct stat file {};
    ASSERT_EQ(::fstat(fd.get(), &file), 0);
    auto markedAt = [&](struct timespec t) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, t};
        EXPECT_EQ(::utimensat(AT_FDCWD, mark.c_str(), times, 0), 0);
        return Marked::Of(fd.get()).has_value();
    };
    struct stat markSt {};
    ASSERT_EQ(::stat(mark.c_str(), &markSt), 0);
    const int64_t step = TimeStep(file, markSt);
    auto plus = [&](int64_t ns) {
        const int64_t t = file.st_ctim.tv_sec * 1'000'000'000LL + file.st_ctim.tv_nsec + ns;
        return timespec{t / 1'000'000'000, t % 1'000'000'000};
    };
    EXPECT_FALSE(markedAt(plus(-1))) << "written before the file's last change";
    EXPECT_FALSE(markedAt(plus(0))) << "written at the file's last change";
    EXPECT_FALSE(markedAt(plus(step))) << "written one step after it";
    EXPECT_TRUE(markedAt(plus(step + 1)));

    // The step of a file system whose times have no fraction is a second.
    struct stat whole = file, wholeMark = markSt;
    whole.st_ctim.tv_nsec = 0;
    wholeMark.st_mtim.tv_nsec = 0;
    EXPECT_EQ(TimeStep(whole, wholeMark), 1'000'000'000);
    EXPECT_LE(TimeStep(file, markSt), 1'000'000'000);
}

}  // namespace
}  // namespace qor::catalogue
