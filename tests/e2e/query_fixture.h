// What the query suites (list, search, show, installed, status, installing) share: a machine whose
// tool state is fresh, catalogues and application records written as an update and installs would
// leave them, and the expected table rows.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/model/model.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::test {

inline const std::string kCatalogueFile = "/var/lib/qor-pkg/appcenter.json";
inline const std::string kCatalogueMark = "/var/lib/qor-pkg/appcenter.mark";
inline const std::string kRecordsDir = "/usr/share/qor-applications";
inline const std::string kNoCatalogue =
    "Could not resolve package lists, please check your package repositories. \n"
    "You can also use the qor-pkg update command to update the package list.\n";
inline const std::string kListHeader =
    "Package                        Installed       Latest         \n"
    "----------------------------------------------------------------------\n";

// The first line of the mark of the catalogue at path, as the tool writes it: its device, inode,
// size and times to the nanosecond.
inline std::string CatalogueMark(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "";
    auto n = [](auto v) { return std::to_string(v); };
    return "qor-pkg catalogue mark 3 " + n(st.st_dev) + " " + n(st.st_ino) + " " + n(st.st_size) + " " +
           n(st.st_mtim.tv_sec) + "." + n(st.st_mtim.tv_nsec) + " " + n(st.st_ctim.tv_sec) + "." +
           n(st.st_ctim.tv_nsec) + "\n";
}

// The first line of a mark.
inline std::string MarkLine(const std::string& mark) {
    return mark.substr(0, mark.find('\n') + 1);
}

// The catalogue in place put in place as an update puts it: checked, in the writer's form, marked.
inline void PlaceCatalogue() {
    const std::string staged = "/var/lib/qor-pkg/staged.json";
    std::filesystem::copy_file(kCatalogueFile, staged, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(catalogue::Place(staged, [] { return Status{}; }));
    std::filesystem::remove(staged);
}

// The mark made over to vouch for the catalogue as it is now (what it says of the entries kept):
// its first line the file's, written two seconds after the file's last change, root's, mode 0644.
inline void Remark() {
    const std::string mark = ReadFile(kCatalogueMark);
    WriteFile(kCatalogueMark, CatalogueMark(kCatalogueFile) + mark.substr(mark.find('\n') + 1), 0644);
    ASSERT_EQ(::chown(kCatalogueMark.c_str(), 0, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(kCatalogueFile.c_str(), &st), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_ctim.tv_sec + 2, st.st_ctim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, kCatalogueMark.c_str(), times, 0), 0);
}

// A catalogue entry with the fields the queries read; the rest as a catalogue has them.
inline model::AppInfoStruct App(std::string package, std::string version, std::string name = "") {
    model::AppInfoStruct a = MakeApp(1, package, std::move(version));
    a.Name = name.empty() ? package : std::move(name);
    return a;
}

inline std::string CatalogueJson(std::vector<model::AppInfoStruct> apps,
                                 std::string origin = "https://pkgcenter.test") {
    model::CacheFileStruct c;
    c.Origin = std::move(origin);
    c.Categories.emplace();
    c.Apps = std::move(apps);
    return model::Encode(c);
}

// One row of the catalogue table: "%-30s %-15s %-15s\n", padded by characters.
inline std::string Row(std::string_view a, std::string_view b, std::string_view c) {
    auto pad = [](std::string_view s, size_t width) {
        size_t chars = 0;
        for (unsigned char ch : s)
            chars += (ch & 0xC0) != 0x80;
        std::string out(s);
        if (chars < width)
            out.append(width - chars, ' ');
        return out;
    };
    return pad(a, 30) + " " + pad(b, 15) + " " + pad(c, 15) + "\n";
}

// An application record as a package's set-up leaves it.
inline std::string RecordJson(std::string_view package, std::string_view version,
                              std::string_view scriptPath = "", int port = 0) {
    return "{\"package\":\"" + std::string(package) + "\",\"name\":\"" + std::string(package) +
           "\",\"version\":\"" + std::string(version) +
           "\",\"size\":2048,\"author\":\"Qorvix Team\",\"icon\":\"icon.png\",\"description\":\"\","
           "\"desktop_default\":false,\"gui\":true,\"script_path\":\"" +
           std::string(scriptPath) + "\",\"port\":" + std::to_string(port) +
           ",\"minimum_qorvix_version\":\"2.0.0.0\"}";
}

class QueryTest : public testing::Test {
  protected:
    void SetUp() override {
        // Suites run one after another in one sandbox share the machine: start from nothing.
        for (const char* p : {"/var/lib/qor-pkg", "/temp", "/usr/share/qor-applications"})
            std::filesystem::remove_all(p);
        // Root's first command makes the state directory and the info log (which nobody may use).
        ASSERT_EQ(RunTool({"version"}).status, 0);
    }

    static void WriteCatalogue(const std::string& json) { WriteFile(kCatalogueFile, json, 0644); }
    static void WriteCatalogue(std::vector<model::AppInfoStruct> apps) {
        WriteCatalogue(CatalogueJson(std::move(apps)));
    }
    static void WriteRecord(const std::string& fileName, const std::string& json) {
        WriteFile(kRecordsDir + "/" + fileName, json, 0644);
    }

    // The standard output of a command, which must end normally.
    static std::string Out(std::vector<std::string> args) {
        RunResult r = RunTool(std::move(args));
        EXPECT_EQ(r.status, 0);
        return r.out;
    }
};

}  // namespace qor::test
