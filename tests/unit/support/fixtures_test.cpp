// The fixture builders make what they say: archives read back entry for entry with libzip, platform
// files the tool's own decryption opens, catalogues the tool's own reader takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <set>
#include <string>

#include "internal/pkg/aes/aes.h"
#include "internal/pkg/model/model.h"
#include "tests/support/center/fixtures.h"
#include "tests/support/run.h"

namespace qor::test {
namespace {

struct ReadEntry {
    std::string rawName;
    std::string strictName;  // the name as libzip decodes it (CP437 unless flagged UTF-8)
    std::string content;
    unsigned mode;
};

std::vector<ReadEntry> ReadZip(const std::string& bytes) {
    std::vector<ReadEntry> out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    zip_error_fini(&err);
    if (!za) {
        if (src)
            zip_source_free(src);
        ADD_FAILURE() << "not a zip archive";
        return out;
    }
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(zip_get_num_entries(za, 0)); ++i) {
        ReadEntry e;
        e.rawName = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        e.strictName = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
        zip_uint8_t os;
        zip_uint32_t attr;
        zip_file_get_external_attributes(za, i, 0, &os, &attr);
        e.mode = attr >> 16;
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        e.content.resize(st.size);
        if (zip_file_t* zf = zip_fopen_index(za, i, 0)) {
            zip_fread(zf, e.content.data(), e.content.size());
            zip_fclose(zf);
        }
        out.push_back(std::move(e));
    }
    zip_discard(za);
    return out;
}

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
    auto entries = ReadZip(*bytes);
    ASSERT_EQ(entries.size(), 6u);

    EXPECT_EQ(entries[0].rawName, "appcenter.json");
    EXPECT_EQ(entries[0].content, "{}");
    EXPECT_EQ(entries[0].mode, S_IFREG | 0600u);
    // The legacy name is stored as its bytes and not flagged UTF-8, so a strict reader decodes it
    // as CP437; the UTF-8 name is flagged and reads back the same either way.
    EXPECT_EQ(entries[1].rawName, *gb);
    EXPECT_NE(entries[1].strictName, *gb);
    EXPECT_EQ(entries[2].rawName, "图标/应用.png");
    EXPECT_EQ(entries[2].strictName, "图标/应用.png");
    EXPECT_EQ(entries[3].rawName, "../escape.txt");
    EXPECT_EQ(entries[4].rawName, "share/icons/");
    EXPECT_EQ(entries[4].mode & S_IFMT, static_cast<unsigned>(S_IFDIR));
    EXPECT_EQ(entries[5].mode & S_IFMT, static_cast<unsigned>(S_IFLNK));
    EXPECT_EQ(entries[5].content, "/etc/passwd");

    // The same entries make the same archive.
    EXPECT_EQ(zip.Build().value_or(""), *bytes);
    EXPECT_TRUE(ReadZip(ZipBuilder().Build().value_or("")).empty());
}

TEST(Catalogue, LargeCatalogueReadsBackWhole) {
    CatalogueSpec spec;
    spec.apps = 20000;
    spec.chinese = true;
    spec.origin = "https://pkgcenter.test:8443";
    std::string json = MakeCatalogueJson(spec);
    model::CacheFileStruct back;
    ASSERT_TRUE(model::Decode(json, back));
    EXPECT_EQ(back.Origin, spec.origin);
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
    std::string file = ReadFile("/etc/opt/qorvix/qorsys");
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
