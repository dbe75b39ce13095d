// The fixture builders make what they say: archives read back entry for entry with libzip, platform
// files the tool's own decryption opens, catalogues the tool's own reader takes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "internal/pkg/aes/aes.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/paths/paths.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::test {
namespace {

TEST(ZipBuilder, KeepsNamesBytesAndKinds) {
    auto gb = ToGb18030("中文说明.txt");
    ASSERT_TRUE(gb) << gb.error().text;
    EXPECT_EQ(*gb, "\xD6\xD0\xCE\xC4\xCB\xB5\xC3\xF7.txt");

    ZipBuilder zip;
    zip.File("appcenter.json", "{}", 0600)
        .RawNameFile(*gb, "gb")
        .File("图标/应用.png", "utf8")
        .File("../escape.txt", "out")
        .Directory("share/icons")
        .Symlink("link", "/etc/passwd");
    auto bytes = zip.Build();
    ASSERT_TRUE(bytes) << bytes.error().text;
    auto read = ReadZip(*bytes);
    ASSERT_TRUE(read) << read.error().text;
    const auto& entries = *read;
    ASSERT_EQ(entries.size(), 6u);

    EXPECT_EQ(entries[0].name, "appcenter.json");
    EXPECT_EQ(entries[0].content, "{}");
    EXPECT_EQ(entries[0].mode, S_IFREG | 0600u);
    // The legacy name is stored as its bytes and not flagged UTF-8, so a strict reader decodes it
    // as CP437; the UTF-8 name is flagged and reads back the same either way.
    EXPECT_EQ(entries[1].name, *gb);
    EXPECT_NE(entries[1].decodedName, *gb);
    EXPECT_EQ(entries[2].name, "图标/应用.png");
    EXPECT_EQ(entries[2].decodedName, "图标/应用.png");
    EXPECT_EQ(entries[3].name, "../escape.txt");
    EXPECT_EQ(entries[4].name, "share/icons/");
    EXPECT_EQ(entries[4].mode & S_IFMT, static_cast<unsigned>(S_IFDIR));
    EXPECT_EQ(entries[5].mode & S_IFMT, static_cast<unsigned>(S_IFLNK));
    EXPECT_EQ(entries[5].content, "/etc/passwd");

    // The same entries make the same archive.
    EXPECT_EQ(zip.Build().value_or(""), *bytes);
    auto empty = ReadZip(ZipBuilder().Build().value_or(""));
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(ReadZip("not a zip"));
}

TEST(Catalogue, LargeCatalogueReadsBackWhole) {
    CatalogueSpec wanted;
    wanted.apps = 20000;
    wanted.chinese = true;
    wanted.origin = "https://pkgcenter.test:8443";
    std::string json = MakeCatalogueJson(wanted);
    model::CacheFileStruct back;
    ASSERT_TRUE(model::Decode(json, back));
    EXPECT_EQ(back.Origin, wanted.origin);
    ASSERT_TRUE(back.Apps);
    ASSERT_EQ(back.Apps->size(), 20000u);
    std::set<std::string> names;
    std::set<int64_t> ids;
    for (const auto& a : *back.Apps) {
        names.insert(a.Package);
        ids.insert(a.Id);
    }
    EXPECT_EQ(names.size(), 20000u);
    EXPECT_EQ(ids.size(), 20000u);
    EXPECT_EQ(back.Apps->front().Package, "app-00001");
    EXPECT_NE(back.Apps->front().Name.find("文本编辑器"), std::string::npos);
    EXPECT_EQ(back.Apps->front().EnName, "App 00001");
}

TEST(PlatformInfo, FileOpensWithTheToolsKey) {
    std::string plain = PlatformJson(SamplePlatform());
    EXPECT_EQ(plain.front(), '{');
    ASSERT_TRUE(WritePlatformInfo(plain));
    std::string file = ReadFile(paths::Get().platformInfo);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '\n');
    auto back = aes::AesDecrypt(file.substr(0, file.size() - 1));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, plain);
    model::QorSysPtfInfo info;
    ASSERT_TRUE(model::Decode(*back, info));
    EXPECT_EQ(info, SamplePlatform());
}

}  // namespace
}  // namespace qor::test
