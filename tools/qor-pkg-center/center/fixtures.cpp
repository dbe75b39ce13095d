/*
 * Builds the inputs that tests hand to the tool: whole files read and written with POSIX calls, a
 * scratch directory that deletes itself, catalogue models filled from a CatalogueSpec, zip
 * archives built and read back with libzip, and the encrypted platform information line.
 * ZipBuilder only records entries until Build runs. Build adds them to an archive over a growable
 * in-memory buffer source, lets zip_close write the archive into that buffer, then copies the
 * buffer out as a string. ReadZip opens bytes the same way but read-only. WritePlatformInfo checks
 * the sandbox flag before it writes the machine's own path.
 */
#include "tools/qor-pkg-center/center/fixtures.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/pkg/aes/aes.h"

namespace qor::test {
namespace {

// Zero-pads n to width digits through the "*" field width, so n = 7 with width 5 gives "00007". A
// number with more digits than width is not cut.
std::string Padded(int64_t n, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(n));
    return buf;
}

// Checks only byte structure: each lead byte's length and that every continuation byte has the
// form 10xxxxxx. Overlong forms and surrogates pass.
bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The length comes from the lead byte: below 0x80 it is 1, 110xxxxx gives 2, 1110xxxx
        // gives 3 and 11110xxx gives 4. A stray continuation byte or a byte of 0xF8 and above
        // gives 0. For example, 0xE4 >> 4 = 14, so the length is 3.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the string is rejected here, before its missing bytes
        // would be read.
        if (len == 0 || i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += len;
    }
    return true;
}

// Used for libzip calls that report through a zip_error_t before any archive handle exists. The
// text is built before zip_error_fini releases the error.
std::unexpected<Error> ZipFail(const char* what, zip_error_t* err) {
    std::string text = std::string("zip ") + what + ": " + zip_error_strerror(err);
    zip_error_fini(err);
    return Fail(text);
}

// Used once an archive is open, since libzip then keeps the last error on the handle.
std::unexpected<Error> ZipFail(const char* what, zip_t* za) {
    return Fail(std::string("zip ") + what + ": " + zip_strerror(za));
}

// A fixed time for every entry, so the same entries make the same archive.
constexpr time_t kEntryTime = 1704067200;  // 2024-01-01T00:00:00Z

}  // namespace

// ---- files ----

bool InSandbox() {
    // Only the exact value "1" counts; unset, empty or "true" all give false.
    const char* flag = std::getenv("QOR_SANDBOX");
    return flag && std::strcmp(flag, "1") == 0;
}

Status WriteWholeFile(const std::string& path, std::string_view content, unsigned mode) {
    // O_NOFOLLOW makes open fail when the last path component is a symlink. The mode applies only
    // when the file is created, and the umask still narrows it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return SysFail("open", path);
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes at done. An empty content writes
    // nothing and only creates or truncates the file.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno is saved first because close may overwrite it.
            int err = errno;
            ::close(fd);
            return SysFail("write", path, err);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0)
        return SysFail("close", path);
    return {};
}

// mkdtemp replaces the six X's in place. On failure path_ stays empty, so ok() is false and the
// destructor does nothing.
PrivateDir::PrivateDir(const std::string& prefix) {
    std::string dir = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(dir.data()) != nullptr)
        path_ = dir;
}

PrivateDir::~PrivateDir() {
    if (path_.empty())
        return;
    // An unpacked package may hold a directory its owner cannot write to: opened up first, or an
    // ordinary user could not remove what is in it.
    namespace fs = std::filesystem;
    std::error_code ec;
    // Errors end the walk quietly, since a destructor cannot report them; remove_all still runs
    // afterwards.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
        // Symlinks are skipped so chmod never reaches a directory outside the tree through a link.
        if (!it->is_symlink(ec) && it->is_directory(ec))
            ::chmod(it->path().c_str(), 0700);
    }
    // The error_code overload keeps remove_all from throwing out of a destructor.
    fs::remove_all(path_, ec);
}

Result<std::string> ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return SysFail("open", path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried rather than failing.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return SysFail("read", path, err);
        }
        // A read of 0 bytes is end of file, so an empty file gives an empty string.
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// ---- catalogues ----

model::AppInfoStruct MakeApp(int64_t id, std::string package, std::string version) {
    // Every text field is derived from package, so two entries differ only by id, package and
    // version. For id 3, Downloads is 103.
    model::AppInfoStruct a;
    a.Id = id;
    a.Name = package;
    a.EnName = package;
    a.Description = "The " + package + " application.";
    a.Icon = "https://pkgcenter.test/icons/" + package + ".png";
    a.CategoryIds = std::vector<int64_t>{1};
    a.Author = "Qorvix Team";
    a.InstallTip = "Restart the session after installing.";
    a.EnInstallTip = a.InstallTip;
    a.EnDescription = a.Description;
    a.Downloads = 100 + id;
    a.GUI = true;
    a.UpdateTime = "2024-05-01 12:00:00";
    a.AppVersion = std::move(version);
    a.MinimumQorvixVersion = "2.0.0.0";
    a.AppSize = 12.5f;
    a.Platform = "any-any-any";
    a.DependsApps = std::vector<model::DependsAppInfo>{};
    // package is moved last, after every field that copies it has been set.
    a.Package = std::move(package);
    return a;
}

model::CacheFileStruct MakeCatalogue(const CatalogueSpec& wanted) {
    static const char* const kZhNames[] = {"文本编辑器", "图片查看器", "音乐播放器", "终端", "计算器",
                                           "日历",       "文件管理器", "浏览器",     "邮件", "视频播放器"};
    model::CacheFileStruct c;
    c.Origin = wanted.origin;
    // emplace makes both optional lists present, so a spec with zero categories or apps still
    // yields empty lists rather than absent ones.
    c.Categories.emplace();
    for (size_t k = 0; k < wanted.categories; ++k) {
        auto id = static_cast<int64_t>(k + 1);
        c.Categories->push_back(model::AppCategory{
            id, wanted.chinese ? "分类" + std::to_string(id) : "Category " + std::to_string(id),
            "Category " + std::to_string(id)});
    }
    c.Apps.emplace();
    // One reservation keeps a catalogue of 20,000 entries from reallocating repeatedly.
    c.Apps->reserve(wanted.apps);
    for (size_t i = 0; i < wanted.apps; ++i) {
        int64_t id = wanted.firstId + static_cast<int64_t>(i);
        // Numbers start from 1: i = 0 gives "00001" and i = 41 gives "00042".
        std::string number = Padded(static_cast<int64_t>(i + 1), 5);
        // For i = 12 the version is "1.2.5", because 12 % 10 = 2 and 12 % 7 = 5. The pattern
        // repeats every 70 entries.
        std::string version = "1." + std::to_string(i % 10) + "." + std::to_string(i % 7);
        model::AppInfoStruct a = MakeApp(id, wanted.prefix + "-" + number, std::move(version));
        a.EnName = "App " + number;
        if (wanted.chinese) {
            // The ten Chinese names cycle with i and carry the number, so each name stays
            // distinct. For example, i = 11 takes the second name with "00012".
            a.Name = std::string(kZhNames[i % 10]) + number;
            a.Description = "这是一个用于测试的应用程序，编号" + number + "。";
            a.InstallTip = "安装后请重新登录。";
        } else {
            a.Name = a.EnName;
        }
        // With zero categories the modulo below would divide by zero, so the entry keeps MakeApp's
        // category 1.
        if (wanted.categories > 0) {
            // Assigns categories round robin. With 5 categories, i = 7 gets 7 % 5 + 1 = 3.
            a.CategoryIds = std::vector<int64_t>{static_cast<int64_t>(i % wanted.categories) + 1};
        }
        // Even indexes are GUI apps and odd ones are not. AppSize runs from 1.5 to 100.5 and
        // repeats every 100 entries.
        a.GUI = i % 2 == 0;
        a.AppSize = 1.5f + static_cast<float>(i % 100);
        c.Apps->push_back(std::move(a));
    }
    return c;
}

std::string MakeCatalogueJson(const CatalogueSpec& wanted) {
    return model::Encode(MakeCatalogue(wanted));
}

model::DependsAppInfo DependencyOn(const model::AppInfoStruct& app, std::string compare) {
    model::DependsAppInfo d;
    d.Id = app.Id;
    d.Package = app.Package;
    d.Name = app.Name;
    d.EnName = app.EnName;
    d.Icon = app.Icon;
    // The version id is derived from the app id, so id 7 gives 700.
    d.AppVersionId = app.Id * 100;
    d.AppVersion = app.AppVersion;
    d.AppSize = app.AppSize;
    d.Compare = std::move(compare);
    return d;
}

// ---- zip archives ----

ZipBuilder& ZipBuilder::File(std::string name, std::string content, unsigned mode) {
    // Entries are only recorded here; libzip is untouched until Build, so one builder can be built
    // more than once.
    entries_.push_back(Entry{Entry::Kind::File, std::move(name), std::move(content), mode, false});
    return *this;
}

ZipBuilder& ZipBuilder::RawNameFile(std::string nameBytes, std::string content, unsigned mode) {
    // raw = true makes Build store the name unflagged even when the bytes happen to be valid
    // UTF-8.
    entries_.push_back(Entry{Entry::Kind::File, std::move(nameBytes), std::move(content), mode, true});
    return *this;
}

ZipBuilder& ZipBuilder::Directory(std::string name, unsigned mode) {
    // Appends the trailing slash that marks a directory name; an empty name becomes "/".
    if (name.empty() || name.back() != '/')
        name.push_back('/');
    entries_.push_back(Entry{Entry::Kind::Dir, std::move(name), {}, mode, false});
    return *this;
}

ZipBuilder& ZipBuilder::Symlink(std::string name, std::string target) {
    // The link target is stored as the entry's data. Build adds the S_IFLNK type to the 0777
    // permissions.
    entries_.push_back(Entry{Entry::Kind::Link, std::move(name), std::move(target), 0777, false});
    return *this;
}

Result<std::string> ZipBuilder::Build() const {
    if (entries_.empty()) {
        // libzip writes nothing at all for an archive without entries; an empty archive is its end record.
        return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    }
    zip_error_t err;
    zip_error_init(&err);
    // Creates an empty growable source for libzip to write the archive into.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!buffer)
        return ZipFail("buffer", &err);
    // On failure no archive owns the source yet, so it is freed here.
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
    if (!za) {
        zip_source_free(buffer);
        return ZipFail("open", &err);
    }
    zip_error_fini(&err);
    // The buffer must outlive zip_close, which writes the archive into it.
    zip_source_keep(buffer);
    // Drops the extra reference on every return path, including the failure paths after
    // zip_discard.
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, &zip_source_free);

    for (const auto& e : entries_) {
        zip_flags_t enc = ZIP_FL_ENC_GUESS;
        // Raw names, and any name that is not valid UTF-8, are marked CP437 so their bytes go in
        // unflagged.
        if (e.raw || !ValidUtf8(e.name))
            enc = ZIP_FL_ENC_CP437;
        zip_int64_t idx = -1;
        unsigned type = S_IFREG;
        if (e.kind == Entry::Kind::Dir) {
            idx = zip_dir_add(za, e.name.c_str(), enc);
            type = S_IFDIR;
        } else {
            zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
            if (src)
                idx = zip_file_add(za, e.name.c_str(), src, enc);
            // After a failed zip_file_add the source is still ours to free; after a successful one
            // it belongs to the archive.
            if (idx < 0 && src)
                zip_source_free(src);
            if (e.kind == Entry::Kind::Link)
                type = S_IFLNK;
        }
        // An empty file is stored: a deflate state per entry makes archives of many entries slow to build.
        if (idx >= 0 && e.kind != Entry::Kind::Dir && e.content.empty() &&
            zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) != 0)
            idx = -1;
        // The Unix mode goes in the high 16 bits. A file with mode 0644 gives (0100000 | 0644) <<
        // 16 = 0x81A40000. The mask & 07777 drops any type bits passed in mode.
        if (idx < 0 ||
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(type | (e.mode & 07777)) << 16) != 0 ||
            zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), kEntryTime, 0) != 0) {
            auto failed = ZipFail("add", za);
            // zip_discard drops the unwritten archive, and keep then frees the buffer.
            zip_discard(za);
            return failed;
        }
    }
    // The archive's bytes exist only after zip_close has written them into the buffer.
    if (zip_close(za) != 0) {
        auto failed = ZipFail("close", za);
        zip_discard(za);
        return failed;
    }

    // The kept buffer is reopened to read it from the start.
    if (zip_source_open(buffer) != 0)
        return Fail("zip read back failed");
    std::string out;
    char chunk[65536];
    zip_int64_t n;
    while ((n = zip_source_read(buffer, chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<size_t>(n));
    zip_source_close(buffer);
    // A negative count means a read error rather than end of data.
    if (n < 0)
        return Fail("zip read back failed");
    return out;
}

Status ZipBuilder::WriteTo(const std::string& path) const {
    QOR_TRY_ASSIGN(auto bytes, Build());
    return WriteWholeFile(path, bytes);
}

Result<std::vector<ZipEntryInfo>> ReadZip(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src)
        return ZipFail("buffer", &err);
    // The archive is opened read-only and is discarded on every return path, so nothing is written
    // back over bytes.
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za) {
        zip_source_free(src);
        return ZipFail("open", &err);
    }
    zip_error_fini(&err);
    std::vector<ZipEntryInfo> out;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(zip_get_num_entries(za, 0)); ++i) {
        ZipEntryInfo e;
        // ENC_RAW returns the name bytes as stored. ENC_STRICT decodes them as CP437 unless the
        // entry is flagged UTF-8.
        const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        const char* strict = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
        zip_uint8_t os = 0;
        zip_uint32_t attr = 0;
        zip_stat_t st;
        if (!raw || !strict || zip_file_get_external_attributes(za, i, 0, &os, &attr) != 0 ||
            zip_stat_index(za, i, 0, &st) != 0) {
            auto failed = ZipFail("entry", za);
            zip_discard(za);
            return failed;
        }
        e.name = raw;
        e.decodedName = strict;
        // Takes the high 16 bits whatever os says; 0x81A40000 gives 0100644.
        e.mode = attr >> 16;
        // The content is sized from zip_stat's uncompressed size, and any shorter read below
        // counts as a failure.
        e.content.resize(st.size);
        zip_file_t* zf = zip_fopen_index(za, i, 0);
        bool ok =
            zf && zip_fread(zf, e.content.data(), e.content.size()) == static_cast<zip_int64_t>(st.size);
        if (zf)
            zip_fclose(zf);
        if (!ok) {
            auto failed = ZipFail("read", za);
            zip_discard(za);
            return failed;
        }
        out.push_back(std::move(e));
    }
    zip_discard(za);
    return out;
}

std::string Incompressible(size_t n, uint64_t seed) {
    std::string out(n, '\0');
    // An xorshift64 generator with shifts 13, 7 and 17 that emits the top byte of each state.
    // Setting the low bit keeps the state nonzero, since zero would stay zero. Seeds 0 and 1 give
    // the same bytes.
    uint64_t x = seed | 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return out;
}

Result<std::string> ToGb18030(std::string_view utf8) {
    iconv_t cd = ::iconv_open("GB18030", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return SysFail("iconv_open", "GB18030");
    // iconv takes a non-const input pointer, so the view is copied first.
    std::string in(utf8);
    // GB18030 needs at most 4 bytes per character, and each UTF-8 character is at least one byte,
    // so this buffer cannot run out.
    std::string out(in.size() * 4 + 4, '\0');
    char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    size_t r = ::iconv(cd, &ip, &il, &op, &ol);
    int err = errno;
    ::iconv_close(cd);
    // Invalid or truncated UTF-8 fails the whole conversion; no partial text is returned.
    if (r == static_cast<size_t>(-1))
        return SysFail("iconv", "GB18030", err);
    // ol is the unused tail. One 3-byte UTF-8 character gets a 16-byte buffer; if it takes 2
    // GB18030 bytes, ol is 14 and 2 bytes remain.
    out.resize(out.size() - ol);
    return out;
}

// ---- platform information ----

model::QorSysPtfInfo SamplePlatform() {
    model::QorSysPtfInfo p;
    p.Sn = "QV2024TEST0001";
    p.Platform = "qorvix";
    p.VersionName = "2.1.0";
    p.NpuVersion = "1.8.2";
    p.LinuxVersion = "22.04";
    p.BuildNumber = "7";
    p.Edition = "pro";
    return p;
}

std::string PlatformJson(const model::QorSysPtfInfo& info) {
    return model::Encode(info);
}

std::string PlatformInfoLine(std::string_view plaintext) {
    return aes::AesEncrypt(plaintext);
}

Status WritePlatformInfo(std::string_view plaintext, const std::string& path) {
    // The machine's own file only in the sandbox; one below a test's own root anywhere.
    if (path == paths::Under("").platformInfo && !InSandbox()) {
        return Fail(std::string("refusing to write ") + path + " outside the sandbox");
    }
    std::string line = PlatformInfoLine(plaintext);
    std::error_code ec;
    // This succeeds when the directory already exists; ec keeps it from throwing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec)
        return Fail("mkdir " + std::filesystem::path(path).parent_path().string() + ": " + ec.message());
    // Replaces any earlier file with the default mode 0644.
    return WriteWholeFile(path, line + "\n");
}

}  // namespace qor::test
