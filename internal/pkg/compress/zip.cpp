#include "internal/pkg/compress/zip.h"

#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "internal/pkg/compress/libzip.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/text.h"
#include "internal/pkg/util/commons.h"
#include "internal/pkg/util/path.h"

namespace qor::compress {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

struct IconvCloser {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};

bool IsDirectoryEntry(const Archive& za, zip_uint64_t index, const std::string& name) {
    if (!name.empty() && name.back() == '/')
        return true;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (za.api().file_get_external_attributes(za.get(), index, 0, &opsys, &attr) != 0)
        return false;
    switch (opsys) {
        case ZIP_OPSYS_UNIX:
            return S_ISDIR(attr >> 16);
        case ZIP_OPSYS_DOS:
        case ZIP_OPSYS_WINDOWS_NTFS:
        case ZIP_OPSYS_VFAT:
        case ZIP_OPSYS_OS_X:
            return (attr & 0x10) != 0;  // the MS-DOS directory attribute
        default:
            return false;
    }
}

// The part of target below base, or empty when target does not lie strictly inside base. Both
// are clean paths.
std::string Below(const std::string& base, const std::string& target) {
    if (base == ".") {
        if (target == "." || target == ".." || target.starts_with("../") || target.starts_with("/"))
            return {};
        return target;
    }
    const std::string prefix = base == "/" ? base : base + "/";
    if (target.size() <= prefix.size() || !target.starts_with(prefix))
        return {};
    return target.substr(prefix.size());
}

// Opens (making it with mode when missing) the directory name inside dirfd, never through a link.
[[nodiscard]] Result<file::Fd> OpenDirAt(int dirfd, const std::string& name, unsigned mode) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return file::Fd(fd);
        if (errno != ENOENT)
            break;
        if (::mkdirat(dirfd, name.c_str(), mode) != 0 && errno != EEXIST)
            break;
    }
    return SysFail("open", name);
}

// Inflates the entry at index into out, which stays open; shown names it in the errors.
[[nodiscard]] Status Inflate(const Archive& za, zip_uint64_t index, int out, const std::string& shown,
                             uint64_t size, bool& overrun) {
    const ZipApi& z = za.api();
    Entry entry(z, z.fopen_index(za.get(), index, 0));
    if (!entry)
        return Fail("open entry " + shown + ": " + z.strerror(za.get()));
    std::vector<char> buf(kCopyBuffer);
    uint64_t written = 0;
    while (true) {
        zip_int64_t n = z.fread(entry.get(), buf.data(), buf.size());
        if (n < 0)
            return Fail("read entry " + shown + ": " + z.file_strerror(entry.get()));
        if (n == 0)
            break;
        written += static_cast<uint64_t>(n);
        if (written > size) {
            overrun = true;
            return Fail("entry " + shown + " holds more than the " + std::to_string(size) + " bytes it says");
        }
        QOR_TRY(file::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), shown));
    }
    return {};
}

// Writes one entry to rel below the open base directory, at most `size` bytes (what the archive
// says the entry holds; more sets `overrun`). Every step below the base is taken with O_NOFOLLOW:
// a link already in the tree (to /etc, say) makes the entry fail rather than let a file land where
// the link points. Errors name the entry quoted: names come from the archive.
[[nodiscard]] Status unzipFile(const Archive& za, zip_uint64_t index, int baseFd, const std::string& rel,
                               const UnzipOptions& options, uint64_t size, bool& overrun) {
    const std::string shown = logs::Quote(rel);
    std::vector<std::string> parts;
    for (size_t i = 0; i <= rel.size();) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos)
            j = rel.size();
        parts.push_back(rel.substr(i, j - i));
        i = j + 1;
    }
    file::Fd dir;
    int cur = baseFd;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        auto next = OpenDirAt(cur, parts[k], options.dir);
        if (!next)
            return SysFail("open", shown, next.error().sys);
        dir = std::move(*next);
        cur = dir.get();
    }
    file::Fd out(::openat(cur, parts.back().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          options.file));
    if (!out)
        return SysFail("open", shown);
    QOR_TRY(Inflate(za, index, out.get(), shown, size, overrun));
    // A full disk may only tell at the close.
    if (::close(out.release()) != 0)
        return SysFail("close", shown);
    return {};
}

// The bytes free to an unprivileged writer on the file system of path or, while it does not exist
// yet, of its nearest existing parent.
[[nodiscard]] Result<uint64_t> FreeBytes(std::string path) {
    struct statvfs st {};
    while (::statvfs(path.c_str(), &st) != 0) {
        if (errno != ENOENT || path == "/" || path.find('/') == std::string::npos)
            return SysFail("statfs", path);
        path = util::DirName(path);
    }
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// An entry to write: its index, its path below the target and the size the archive gives it.
struct Planned {
    zip_uint64_t index;
    std::string rel;
    uint64_t size;
};

// Unpacks the opened archive (named zipPath in the errors): UnzipFile's work.
[[nodiscard]] Status Unpack(const Archive& za, const std::string& zipPath, const std::string& directory,
                            UnzipOptions options) {
    const ZipApi& z = za.api();

    const zip_int64_t count = z.get_num_entries(za.get(), 0);
    if (count > kMaxZipEntries) {
        return Fail(zipPath + ": " + std::to_string(count) + " entries, more than the " +
                    std::to_string(kMaxZipEntries) + " an archive may hold");
    }
    // Everything is weighed before anything is written: an archive that would fill the disk, or
    // build a tree deeper than any tool can walk, is refused whole.
    const std::string base = util::CleanPath(directory);
    std::vector<Planned> plan;
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = z.get_name(za.get(), index, ZIP_FL_ENC_RAW);
        if (raw == nullptr)
            continue;
        const std::string name = raw;
        if (IsDirectoryEntry(za, index, name))
            continue;
        auto converted = ConvertChinese(name);
        if (!converted)
            continue;
        std::string rel = Below(base, util::JoinPath(directory, *converted));
        if (rel.empty())
            continue;  // ".." steps lead out of the directory
        const auto depth = static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
        if (depth > kMaxZipDepth) {
            return Fail(zipPath + ": an entry lies " + std::to_string(depth) +
                        " directories deep, more than " + std::to_string(kMaxZipDepth));
        }
        zip_stat_t st;
        if (z.stat_index(za.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
            if (options.strict)
                return Fail(zipPath + ": " + z.strerror(za.get()));
            continue;
        }
        total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
        plan.push_back(Planned{index, std::move(rel), st.size});
    }
    if (plan.empty())
        return {};
    QOR_TRY_ASSIGN(auto free, FreeBytes(base));
    // A sixteenth of the free space stays free, for the logs and everyone else on the disk.
    if (total > free - free / 16) {
        return Fail(zipPath + ": its entries take " + std::to_string(total) + " bytes unpacked, and " +
                    std::to_string(free) + " bytes are free");
    }

    file::Fd baseFd;
    if (auto made = file::MkdirAll(base, options.dir); !made)
        return options.strict ? made : Status{};
    baseFd.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFd)
        return options.strict ? SysFail("open", base) : Status{};
    // Not diverted when other entries lie below its name: unpacked, they and it would clash.
    const Planned* diverted = nullptr;
    if (options.divertFd >= 0) {
        const std::string below = options.divert + "/";
        bool clash = false;
        for (const Planned& p : plan) {
            if (p.rel == options.divert)
                diverted = &p;
            clash = clash || p.rel.starts_with(below);
        }
        if (clash)
            diverted = nullptr;
    }
    for (const Planned& p : plan) {
        bool overrun = false;
        Status st = &p == diverted
                        ? Inflate(za, p.index, options.divertFd, logs::Quote(p.rel), p.size, overrun)
                        : unzipFile(za, p.index, baseFd.get(), p.rel, options, p.size, overrun);
        if (!st && (options.strict || overrun || &p == diverted))
            return st;
    }
    return {};
}

}  // namespace

Result<std::string> ConvertChinese(std::string_view text) {
    if (util::ValidUtf8(text))
        return std::string(text);

    iconv_t raw = ::iconv_open("UTF-8", "GB18030");
    if (raw == reinterpret_cast<iconv_t>(-1))
        return SysFail("iconv_open", "GB18030");
    std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> cd(raw);

    std::string in(text);
    // GB18030 takes at least as many bytes as UTF-8 for every character but the two-byte ones (3 in UTF-8).
    std::string out(in.size() * 2 + 4, '\0');
    char* inp = in.data();
    size_t inLeft = in.size();
    char* outp = out.data();
    size_t outLeft = out.size();
    if (::iconv(cd.get(), &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1)) {
        return SysFail("iconv", "", errno);
    }
    if (::iconv(cd.get(), nullptr, nullptr, &outp, &outLeft) == static_cast<size_t>(-1)) {
        return SysFail("iconv", "", errno);
    }
    out.resize(out.size() - outLeft);
    return out;
}

Status UnzipFile(const std::string& zipPath, const std::string& directory, UnzipOptions options) {
    QOR_TRY_ASSIGN(auto opened, Archive::Open(zipPath));
    return Unpack(opened, zipPath, directory, options);
}

Status UnzipFile(int zipFd, const std::string& zipName, const std::string& directory, UnzipOptions options) {
    QOR_TRY_ASSIGN(auto opened, Archive::Open(zipFd, zipName));
    return Unpack(opened, zipName, directory, options);
}

Inflating::Inflating(int zipFd, std::string zipName, std::string directory, UnzipOptions options) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        outcome_ = SysFail("pipe", zipName);
        return;
    }
    reader_.reset(ends[0]);
    writer_.reset(ends[1]);
    // Fewer turns between the threads; the default size serves when the kernel refuses more.
    (void)::fcntl(writer_.get(), F_SETPIPE_SZ, 1 << 20);
    options.divertFd = writer_.get();
    try {
        thread_ = std::thread([this, zipFd, zipName = std::move(zipName), directory = std::move(directory),
                               options = std::move(options)] {
            // A write to a pipe whose reader has gone fails with EPIPE, signalling nobody.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            outcome_ = UnzipFile(zipFd, zipName, directory, options);
            writer_.reset();
        });
    } catch (const std::system_error& e) {
        outcome_ = Fail("start the unpacking: " + std::string(e.what()));
        writer_.reset();
    }
}

Inflating::~Inflating() {
    reader_.reset();
    if (thread_.joinable())
        thread_.join();
}

Status Inflating::Finish() {
    if (thread_.joinable())
        thread_.join();
    return outcome_;
}

}  // namespace qor::compress
