#include "internal/pkg/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/pkg/dpkg/database.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/util/commons.h"
#include "internal/pkg/util/eintr.h"
#include "internal/pkg/util/path.h"

namespace qor::file {
namespace {

constexpr size_t kCopyBuffer = 128 * 1024;
constexpr size_t kMaxFirstLine = 64 * 1024;

// Reads until data holds limit bytes or the file ends. Returns the bytes read.
[[nodiscard]] Result<std::string> ReadUpTo(int fd, size_t limit, std::string_view path) {
    std::string data;
    char buf[16 * 1024];
    while (data.size() < limit) {
        size_t want = std::min(sizeof buf, limit - data.size());
        ssize_t n = util::RetryOnEintr([&] { return ::read(fd, buf, want); });
        if (n < 0)
            return SysFail("read", path);
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// Removes one file or empty directory, as a single "remove" would: the unlink error is reported
// unless the entry was a directory that rmdir could not remove.
[[nodiscard]] Status RemoveOne(const std::string& path) {
    if (::unlink(path.c_str()) == 0)
        return {};
    int unlinkErr = errno;
    if (::rmdir(path.c_str()) == 0)
        return {};
    int rmdirErr = errno;
    return SysFail("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

// Which entries a listing gives.
enum class Entries { kAll, kNoDirectories };

// Whether the entry e of the open directory d is a directory, as lstat sees it.
bool IsDirectory(DIR* d, const dirent& e) {
    if (e.d_type != DT_UNKNOWN)
        return e.d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(::dirfd(d), e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The names in the open directory dirfd (not "." or ".."), in the order the system lists them.
// dirfd stays open and usable; shown names the directory in errors.
[[nodiscard]] Result<std::vector<std::string>> NamesAt(int dirfd, const std::string& shown,
                                                       Entries which = Entries::kAll) {
    int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dupfd < 0)
        return SysFail("open", shown);
    DIR* d = ::fdopendir(dupfd);
    if (d == nullptr) {
        int err = errno;
        ::close(dupfd);
        return SysFail("open", shown, err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..")
            continue;
        if (which == Entries::kAll || !IsDirectory(d, *e))
            names.emplace_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0)
        return SysFail("readdirent", shown, err);
    return names;
}

// Empties a directory tree for RemoveChildrenAt: the first failure is kept, the rest goes on.
class TreeRemover {
  public:
    TreeRemover(int top, std::string shown) : top_(top), cur_(top), path_(std::move(shown)) {}

    [[nodiscard]] Status Run(std::vector<std::string> names) {
        levels_.push_back(Level{std::move(names), 0, "", 0, 0});
        while (true) {
            Level& level = levels_.back();
            if (level.next < level.names.size()) {
                RemoveOrEnter(level.names[level.next++]);
                continue;
            }
            if (levels_.size() == 1 || !Ascend())
                return first_;
        }
    }

  private:
    struct Level {
        std::vector<std::string> names;  // the entries of this directory, as listed
        size_t next = 0;                 // the first not yet removed
        std::string name;                // this directory's name in its parent
        dev_t parentDev = 0;             // and the parent's identity, for the way back up
        ino_t parentIno = 0;
    };

    void Note(Status st) {
        if (first_ && !st)
            first_ = std::move(st);
    }

    // Removes an entry of the current directory; a directory is entered instead, to be emptied first.
    void RemoveOrEnter(const std::string name) {
        if (::unlinkat(cur_, name.c_str(), 0) == 0 || errno == ENOENT)
            return;
        if (errno != EISDIR)
            return Note(SysFail("unlinkat", path_ + "/" + name));
        // A directory: opened without following a link that may have taken its place.
        Fd sub(::openat(cur_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            if (errno != ENOENT)
                Note(SysFail("openat", path_ + "/" + name));
            return;
        }
        struct stat here {};
        if (::fstat(cur_, &here) != 0)
            return Note(SysFail("stat", path_));
        auto names = NamesAt(sub.get(), path_ + "/" + name);
        if (!names)
            return Note(std::unexpected(names.error()));
        levels_.push_back(Level{std::move(*names), 0, name, here.st_dev, here.st_ino});
        below_ = std::move(sub);
        cur_ = below_.get();
        path_ += "/" + name;
    }

    // The current directory is done: back up to its parent and remove it there. False when the way
    // up is not the way down.
    bool Ascend() {
        const Level done = std::move(levels_.back());
        levels_.pop_back();
        int up = top_;
        Fd opened;
        if (levels_.size() > 1) {
            opened.reset(::openat(cur_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st {};
            if (!opened || ::fstat(opened.get(), &st) != 0 || st.st_dev != done.parentDev ||
                st.st_ino != done.parentIno) {
                // Moved away while being removed: going on could remove what is not ours to remove.
                Note(SysFail("openat", path_ + "/..", opened ? ESTALE : errno));
                return false;
            }
            up = opened.get();
        }
        below_ = std::move(opened);
        cur_ = up;
        path_.resize(path_.size() - done.name.size() - 1);
        if (::unlinkat(cur_, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            Note(SysFail("unlinkat", path_ + "/" + done.name));
        return true;
    }

    const int top_;     // the directory being emptied, which stays
    int cur_;           // the directory being worked in: top_ or below_
    Fd below_;          // the directory being emptied when it is not top_
    std::string path_;  // cur_'s path, for errors
    std::vector<Level> levels_;
    Status first_;
};

// Removes everything inside the open directory dirfd; shown names it in errors. However deep the
// tree, one descriptor is held besides dirfd: the walk goes down one directory at a time and back
// up through "..", each step up checked to land in the directory it came from.
[[nodiscard]] Status RemoveChildrenAt(int dirfd, const std::string& shown) {
    QOR_TRY_ASSIGN(auto listed, NamesAt(dirfd, shown));
    return TreeRemover(dirfd, shown).Run(std::move(listed));
}

}  // namespace

void Fd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

[[nodiscard]] Result<std::string> ReadAll(const std::string& path) {
    QOR_TRY_ASSIGN(auto fd, Open(path, O_RDONLY));
    return ReadUpTo(fd.get(), static_cast<size_t>(-1), path);
}

Result<Fd> Open(const std::string& path, int flags, mode_t mode) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        return SysFail("open", path);
    return Fd(fd);
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
    while (!data.empty()) {
        ssize_t n = util::RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0)
            return SysFail("write", path);
        if (n == 0)
            return SysFail("write", path, EIO);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<size_t> ReadAt(int fd, uint64_t offset, char* buf, size_t n, std::string_view path) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = util::RetryOnEintr(
            [&] { return ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got)); });
        if (r < 0)
            return SysFail("read", path);
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

Status CopyRange(int in, uint64_t offset, uint64_t n, int out, std::string_view path) {
    auto from = static_cast<off_t>(offset);
    bool inKernel = true;
    while (n > 0) {
        if (inKernel) {
            ssize_t r = util::RetryOnEintr([&] { return ::copy_file_range(in, &from, out, nullptr, n, 0); });
            if (r > 0) {
                n -= static_cast<uint64_t>(r);
                continue;
            }
            if (r == 0)
                return SysFail("read", path, EIO);
            // Not between these files (another file system, an old kernel): through memory instead.
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                return SysFail("copy", path);
            inKernel = false;
        }
        char buf[64 * 1024];
        QOR_TRY_ASSIGN(size_t got,
                       ReadAt(in, static_cast<uint64_t>(from), buf, std::min<uint64_t>(n, sizeof buf), path));
        if (got == 0)
            return SysFail("read", path, EIO);
        QOR_TRY(WriteAll(out, std::string_view(buf, got), path));
        from += static_cast<off_t>(got);
        n -= got;
    }
    return {};
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Status MkdirAll(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return SysFail("mkdir", path, ENOTDIR);
    }
    // Up to the first element; "/" and "." are there already.
    if (const std::string parent = util::DirName(path); parent != "/" && parent != ".")
        QOR_TRY(MkdirAll(parent, mode));
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return SysFail("mkdir", path);
    return {};
}

Status CreateFile(const std::string& path) {
    if (Exists(path))
        return {};
    std::string parent = util::DirName(path);
    if (!Exists(parent))
        QOR_TRY(MkdirAll(parent, 0755));
    QOR_TRY(Open(path, O_RDWR | O_CREAT | O_TRUNC, 0644));
    return {};
}

Result<std::vector<std::string>> ReadLine(const std::string& path) {
    QOR_TRY_ASSIGN(auto data, ReadAll(path));
    std::vector<std::string> lines;
    std::string_view rest = data;
    while (true) {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            lines.push_back(util::TrimSpace(rest));
            break;
        }
        lines.push_back(util::TrimSpace(rest.substr(0, nl + 1)));
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

Result<std::string> ReadFirstLine(const std::string& path) {
    QOR_TRY_ASSIGN(auto fd, Open(path, O_RDONLY));
    // 64 KiB without a line end is a line too long to take.
    auto data = ReadUpTo(fd.get(), kMaxFirstLine, path);
    if (!data)
        return std::string();  // an unreadable first line reads as none
    std::string line;
    auto nl = data->find('\n');
    if (nl != std::string::npos) {
        line = data->substr(0, nl);
    } else if (data->size() < kMaxFirstLine) {
        line = *data;
    } else {
        return std::string();  // longer than a line may be
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

Status MoveFile(const std::string& source, const std::string& directory, const std::string& name) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 && errno == ENOENT)
        QOR_TRY(MkdirAll(directory, 0777));
    return SaveUploadedFile(source, util::JoinPath(directory, name));
}

Status SaveUploadedFile(const std::string& source, const std::string& target) {
    auto in = Open(source, O_RDONLY);
    if (!in) {
        logs::Println("local file not found. localFilePath:", source);
        return std::unexpected(in.error());
    }
    QOR_TRY_ASSIGN(auto out, Open(target, O_RDWR | O_CREAT | O_TRUNC, 0666));

    std::string buf(kCopyBuffer, '\0');
    while (true) {
        ssize_t n = util::RetryOnEintr([&] { return ::read(in->get(), buf.data(), buf.size()); });
        if (n < 0)
            return SysFail("read", source);
        if (n == 0)
            break;
        QOR_TRY(WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), target));
    }
    if (::fsync(out.get()) != 0)
        return SysFail("sync", target);
    return {};
}

Status WriteTruncateFile(const std::string& path, std::string_view bytes) {
    QOR_TRY_ASSIGN(auto fd, Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0777));
    std::string data(bytes);
    data.push_back('\n');
    return WriteAll(fd.get(), data, path);
}

void RemoveChildFileWithoutDir(const std::string& directory) {
    auto names = ReadDirNames(directory);
    if (!names) {
        logs::Printf("Error reading directory by remove children file! error: %v\n", names.error());
        return;
    }
    for (const std::string& name : *names) {
        if (name.starts_with("sys-") || name == "lock")
            (void)RemoveAll(util::JoinPath(directory, name));
    }
}

void RemoveChildFileFromDir(const std::string& directory, const std::string& packageName) {
    auto names = ReadDirNames(directory);
    if (!names) {
        logs::Printf("Error reading directory by remove children file! error: %v\n", names.error());
        return;
    }
    const std::string done = "delete " + packageName + " dpkg info from /var/lib/dpkg/info successfully!";
    // An empty name owns no records (and would otherwise reach for every hidden entry).
    if (packageName.empty()) {
        logs::Println(done);
        return;
    }
    auto kept = [&](const std::string& why) {
        logs::Println("keep " + packageName + " dpkg info in /var/lib/dpkg/info: " + why);
    };
    // dpkg's own lock, held while the records go: no dpkg may be working on them meanwhile. When
    // another one runs (the set-up may have failed on its lock), its records are its own business.
    const std::string adminDir = util::DirName(directory);
    auto lock = dpkg::DatabaseLock::Take(adminDir);
    if (!lock)
        return kept("dpkg is in use by another process");
    // Records of a package dpkg knows (installed, half-way through, or its configuration kept) are
    // what dpkg needs to finish, repair or remove it: never taken from under it.
    auto state = dpkg::PackageState(adminDir, packageName.substr(0, packageName.find(':')));
    if (!state)
        return kept("the state of dpkg cannot be read: " + state.error().text);
    if (*state != "not-installed")
        return kept("dpkg lists it as " + *state);
    for (const std::string& name : *names) {
        if (!dpkg::IsRecordOf(name, packageName))
            continue;
        if (auto st = RemoveOne(util::JoinPath(directory, name)); !st) {
            logs::Out("delete " + name +
                      " dpkg info from /var/lib/dpkg/info failed! err: " + st.error().text + "\n");
            return;
        }
    }
    logs::Println(done);
}

Status RemoveChildFileWithoutDirAndFilename(const std::string& directory,
                                            const std::vector<std::string>& keep) {
    return RemoveChildFilesExcept(directory, [&keep](const std::string& name) {
        return std::find(keep.begin(), keep.end(), name) != keep.end();
    });
}

Status RemoveChildFilesExcept(const std::string& directory,
                              const std::function<bool(const std::string&)>& kept) {
    auto names = ReadDirNames(directory);
    if (!names) {
        logs::Out(
            logs::Sprintf("Error reading directory by remove children file! error: %v\n", names.error()));
        return std::unexpected(names.error());
    }
    for (const std::string& name : *names) {
        if (kept(name))
            continue;
        if (auto st = RemoveAll(util::JoinPath(directory, name)); !st) {
            logs::Out("delete " + name + " failed! err: " + st.error().text + "\n");
            return st;
        }
    }
    return {};
}

namespace {

[[nodiscard]] Result<std::vector<std::string>> SortedNames(const std::string& directory, Entries which) {
    QOR_TRY_ASSIGN(auto fd, Open(directory, O_RDONLY | O_DIRECTORY));
    auto names = NamesAt(fd.get(), directory, which);
    if (names)
        std::sort(names->begin(), names->end());
    return names;
}

}  // namespace

Result<std::vector<std::string>> ReadDirNames(const std::string& directory) {
    return SortedNames(directory, Entries::kAll);
}

[[nodiscard]] Result<std::vector<std::string>> ReadDirFileNames(const std::string& directory) {
    return SortedNames(directory, Entries::kNoDirectories);
}

Status RemoveAll(const std::string& path) {
    return RemoveAllAt(AT_FDCWD, path, path);
}

Status RemoveAllAt(int parent, const std::string& name, const std::string& shown) {
    if (name.empty())
        return {};
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return SysFail("lstat", shown);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
            return SysFail("unlink", shown);
        return {};
    }
    Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT)
            return {};
        if (errno != ELOOP && errno != ENOTDIR)
            return SysFail("open", shown);
        // Swapped for a link or file since the look: remove that entry itself.
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
            return SysFail("unlink", shown);
        return {};
    }
    Status first = RemoveChildrenAt(dir.get(), shown);
    dir.reset();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first)
        first = SysFail("rmdir", shown);
    return first;
}

Result<Fd> CreateFresh(const std::string& path, int flags, mode_t mode) {
    // RemoveAll never follows a link; O_EXCL then fails if anything took the name back meanwhile,
    // and the name is cleared again, a few times at most.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        QOR_TRY(RemoveAll(path));
        int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0)
            return Fd(fd);
        if (errno != EEXIST || attempt == kAttempts)
            return SysFail("open", path);
    }
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
    QOR_TRY_ASSIGN(auto out, AtomicFile::Create(path, mode));
    QOR_TRY(out.Write(bytes));
    return out.Commit();
}

bool FitsTemplate(std::string_view name, std::string_view pattern) {
    constexpr std::string_view kUnique = "XXXXXX";
    pattern = pattern.substr(pattern.rfind('/') + 1);
    if (!pattern.ends_with(kUnique) || name.size() != pattern.size())
        return false;
    const size_t fixed = pattern.size() - kUnique.size();
    return name.substr(0, fixed) == pattern.substr(0, fixed) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(fixed), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

std::string AtomicFile::Template(const std::string& path) {
    return util::DirName(path) + "/." + util::GetFileNameByUrl(path) + ".XXXXXX";
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode) {
    std::string tmp = Template(path);
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd)
        return SysFail("create", tmp);
    AtomicFile out(path, std::move(tmp), std::move(fd));
    if (::fchmod(out.fd_.get(), mode) != 0)
        return SysFail("chmod", out.tmp_);
    return out;
}

AtomicFile::~AtomicFile() {
    // Until the rename, the temporary file is ours to remove on any failure.
    if (!tmp_.empty())
        ::unlink(tmp_.c_str());
}

Status AtomicFile::Write(std::string_view bytes) {
    return WriteAll(fd_.get(), bytes, tmp_);
}

Status AtomicFile::Truncate(off_t size) {
    if (::ftruncate(fd_.get(), size) != 0 || ::lseek(fd_.get(), size, SEEK_SET) != size)
        return SysFail("truncate", tmp_);
    return {};
}

Status AtomicFile::Commit() {
    // Flushed, the file is whole on disk; it stays open, now as path, until the value goes.
    if (::fsync(fd_.get()) != 0)
        return SysFail("sync", tmp_);
    if (::rename(tmp_.c_str(), path_.c_str()) != 0)
        return SysFail("rename", path_);
    tmp_.clear();
    // Make the rename itself durable; a failure here leaves a complete file either way.
    if (Fd d(::open(util::DirName(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d)
        (void)::fsync(d.get());
    return {};
}

Result<TempDir> TempDir::Make(std::string pattern) {
    if (::mkdtemp(pattern.data()) == nullptr)
        return SysFail("mkdir", pattern);
    return TempDir(std::move(pattern));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        if (!path_.empty())
            (void)RemoveAll(path_);
        path_ = std::exchange(other.path_, std::string());
    }
    return *this;
}

TempDir::~TempDir() {
    if (!path_.empty())  // moved from
        (void)RemoveAll(path_);
}

}  // namespace qor::file
