// Small shared operations to test, read, write, copy, list and remove files, and the descriptor,
// temporary-directory and temp-file helpers that keep root's writes in shared places safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/error/error.h"

namespace qor::file {

// An owned file descriptor: move-only, closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (if any) and takes fd.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the error reads "open <path>: <reason>".
[[nodiscard]] Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);

// The whole content of the file.
[[nodiscard]] Result<std::string> ReadAll(const std::string& path);

// Writes all of data, retrying short writes and EINTR; path only names the file in the error.
[[nodiscard]] Status WriteAll(int fd, std::string_view data, std::string_view path);

// Up to n bytes of the file open at fd from offset on (fewer only where the file ends), into buf;
// gives how many. path only names the file in the error.
[[nodiscard]] Result<size_t> ReadAt(int fd, uint64_t offset, char* buf, size_t n, std::string_view path);

// Appends n bytes of the file open at in, from offset on, to the file open at out (at its offset),
// copied inside the kernel where the file systems allow. Fails when in ends before them.
[[nodiscard]] Status CopyRange(int in, uint64_t offset, uint64_t n, int out, std::string_view path);

// True when the path's information can be had, following symbolic links.
bool Exists(const std::string& path);

// Creates the directory and its missing parents with the given mode.
[[nodiscard]] Status MkdirAll(const std::string& path, unsigned mode);

// Creates an empty file (mode 0644, parent 0755 when missing): root's alone, since root trusts what
// it reads there. An existing file is left untouched.
[[nodiscard]] Status CreateFile(const std::string& path);

// Despite its name, reads every line, not one: each trimmed of white space; the piece after the
// last line end counts too, even when empty (so "a\nb\n" gives a, b and "").
[[nodiscard]] Result<std::vector<std::string>> ReadLine(const std::string& path);

// The first line without its line end and a carriage return before it; empty (and no error) for
// an empty file or a first line longer than 64 KiB.
[[nodiscard]] Result<std::string> ReadFirstLine(const std::string& path);

// Despite its name, copies: source to directory/name, making the directory (0777) when it is
// missing. The source stays where it is.
[[nodiscard]] Status MoveFile(const std::string& source, const std::string& directory,
                              const std::string& name);

// Copies source over target (0666, truncated) and flushes the target to disk. A missing source
// logs "local file not found. localFilePath: <source>".
[[nodiscard]] Status SaveUploadedFile(const std::string& source, const std::string& target);

// Replaces the file's content (mode 0777 when created) with bytes and one line end, in one write.
[[nodiscard]] Status WriteTruncateFile(const std::string& path, std::string_view bytes);

// Removes, with all they hold, the entries of directory named "lock" or starting with "sys-".
// A listing failure is logged; removal failures are silent.
void RemoveChildFileWithoutDir(const std::string& directory);

// Removes the package's own records from directory (dpkg's info directory): "<packageName>.<suffix>"
// and "<packageName>:<arch>.<suffix>" with dpkg's record suffixes (not recursive), then logs
// "delete <packageName> dpkg info from /var/lib/dpkg/info successfully!". The first failed removal
// is printed and ends the work without that line. Nothing is removed, and a line that says why is
// logged instead, while another process holds dpkg's lock or when dpkg lists the package in any
// state but not-installed. An empty name removes nothing and still logs the line.
void RemoveChildFileFromDir(const std::string& directory, const std::string& packageName);

// Removes, with all they hold, every entry of directory not named in keep. Stops at the first
// entry that cannot be removed; listing and removal failures are printed and returned.
[[nodiscard]] Status RemoveChildFileWithoutDirAndFilename(const std::string& directory,
                                                          const std::vector<std::string>& keep);
// The same keeping every entry whose name `kept` accepts.
[[nodiscard]] Status RemoveChildFilesExcept(const std::string& directory,
                                            const std::function<bool(const std::string&)>& kept);

// --- helpers for root's files ---

// The names in a directory (no "." or ".."), sorted by byte order.
[[nodiscard]] Result<std::vector<std::string>> ReadDirNames(const std::string& directory);

// The same without the directories, as lstat sees them: a symbolic link is no directory.
[[nodiscard]] Result<std::vector<std::string>> ReadDirFileNames(const std::string& directory);

// Removes path and everything below it without following symbolic links. A missing path is no
// error; on failures the rest is still removed and the first failure is returned.
[[nodiscard]] Status RemoveAll(const std::string& path);
// The same for the entry name of the open directory parent, whichever path leads there now;
// shown names it in errors.
[[nodiscard]] Status RemoveAllAt(int parent, const std::string& name, const std::string& shown);

// Opens a file that is certainly new: whatever holds the name is removed first (a symbolic link
// itself, never its target; a directory with all it holds), then the file is made with
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC added to flags. For files root creates in a directory others
// can write to: when the name cannot be cleared, or keeps being taken, the error says so.
[[nodiscard]] Result<Fd> CreateFresh(const std::string& path, int flags, mode_t mode);

// Whether name could be what mkstemp or mkdtemp made of the template's last component: the same text
// with its closing "XXXXXX" made into six letters or digits.
bool FitsTemplate(std::string_view name, std::string_view pattern);

// Replaces path with bytes so that no reader ever sees half a file: a temporary file in the same
// directory is written, flushed and renamed over the target. The target gets mode.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// The same written piece by piece: a temporary file beside path that takes path's place on Commit
// (flushed, renamed, the directory flushed) and is removed if the value goes without one.
class AtomicFile {
  public:
    // The temporary file, with mode; the error reads "create <pattern>: <reason>".
    [[nodiscard]] static Result<AtomicFile> Create(const std::string& path, mode_t mode);
    // The template the temporary files of path are made from, in path's directory.
    static std::string Template(const std::string& path);

    AtomicFile(AtomicFile&& other) noexcept
        : path_(std::move(other.path_)), tmp_(std::exchange(other.tmp_, {})), fd_(std::move(other.fd_)) {}
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    [[nodiscard]] Status Write(std::string_view bytes);
    // Cuts what was written back to its first `size` bytes; the next write goes there.
    [[nodiscard]] Status Truncate(off_t size);
    [[nodiscard]] Status Commit();
    // The file written: the temporary one, and after Commit the one at path.
    int fd() const { return fd_.get(); }

  private:
    AtomicFile(std::string path, std::string tmp, Fd fd)
        : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
    std::string path_, tmp_;  // tmp_ empty once committed or moved from
    Fd fd_;
};

// A directory made afresh for root alone and removed, with all it holds, when the value goes.
class TempDir {
  public:
    // pattern ends in "XXXXXX", which mkdtemp makes unique; the directory gets mode 0700. The error
    // reads "mkdir <pattern as mkdtemp left it>: <reason>".
    [[nodiscard]] static Result<TempDir> Make(std::string pattern);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }

  private:
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    std::string path_;  // empty once moved from
};

}  // namespace qor::file
