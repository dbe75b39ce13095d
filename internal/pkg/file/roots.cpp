#include "internal/pkg/file/roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/util/uuid.h"

namespace qor::file {
namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr int kAttempts = 3;

mode_t Permissions(const struct stat& st) {
    return st.st_mode & 07777;
}

// Open to group or others, and not sticky: anyone of them may rename or delete what lies inside.
bool OpenToOthers(const struct stat& st) {
    return (st.st_mode & kOthersWrite) != 0 && (st.st_mode & S_ISVTX) == 0;
}

std::string Owner(const struct stat& st) {
    return st.st_uid == 0 ? std::string("root") : "uid " + std::to_string(st.st_uid);
}

void NoteMadeRoots(const std::string& path, const struct stat& was, mode_t now) {
    logs::Note(
        logs::Sprintf("Other users could change %s (owner %s, mode %04o): it is root's alone now "
                      "(owner root, mode %04o)",
                      path, Owner(was), Permissions(was), now));
}

// Takes the path from its owner for root and the write access of group and others away.
[[nodiscard]] Status MakeRoots(int fd, const std::string& path, const struct stat& st) {
    if (st.st_uid != 0 && ::fchown(fd, 0, static_cast<gid_t>(-1)) != 0)
        return SysFail("chown", path);
    const mode_t now = Permissions(st) & ~kOthersWrite;
    // chown may have cleared set-id bits: the mode is set again whatever it was.
    if (::fchmod(fd, now) != 0)
        return SysFail("chmod", path);
    NoteMadeRoots(path, st, now);
    return {};
}

// Opens path (never following a link) for a look at what it is; -1 with errno otherwise.
int OpenForLook(const std::string& path, int flags) {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags);
}

// The reason, when /temp itself lets others move root's work directory away.
[[nodiscard]] Status CheckTempRoot() {
    struct stat st {};
    if (::stat(paths::Get().tempRoot.c_str(), &st) != 0)
        return SysFail("stat", paths::Get().tempRoot);
    if (!S_ISDIR(st.st_mode))
        return Fail(paths::Get().tempRoot + " is not a directory");
    if (st.st_uid != 0 || OpenToOthers(st)) {
        return Fail(
            logs::Sprintf("%s can be changed by other users (owner %s, mode %04o): root keeps no work "
                          "files below it",
                          paths::Get().tempRoot, Owner(st), Permissions(st)));
    }
    return {};
}

// Makes /temp/qor-pkg; false (no error) when something took the name meanwhile.
[[nodiscard]] Result<bool> MakeTempDir() {
    if (::mkdir(paths::Get().tempDir.c_str(), 01777) != 0) {
        if (errno == EEXIST)
            return false;
        return SysFail("mkdir", paths::Get().tempDir);
    }
    // chmod after mkdir: the sticky mode must hold whatever the creation mask is.
    if (::chmod(paths::Get().tempDir.c_str(), 01777) != 0)
        return SysFail("chmod", paths::Get().tempDir);
    return true;
}

}  // namespace

bool RunningAsRoot() {
    return ::geteuid() == 0;
}

Status KeepDirRootsOwn(const std::string& path) {
    if (!RunningAsRoot())
        return {};
    auto notRoots = [&](const struct stat& st) {
        return Fail(logs::Sprintf("%s belongs to %s: root keeps its files only in a directory of its own",
                                  path, Owner(st)));
    };
    Fd dir(OpenForLook(path, O_DIRECTORY));
    struct stat st {};
    if (!dir) {
        if (errno == ENOENT)
            return {};
        if (errno != ELOOP && errno != ENOTDIR)
            return SysFail("open", path);
        if (::lstat(path.c_str(), &st) != 0)
            return SysFail("stat", path);
        if (S_ISLNK(st.st_mode))
            return Fail(path +
                        " is a symbolic link: root keeps its files only in a real directory of its own");
        // Root's own file where the directory belongs keeps nothing: whatever needs the directory
        // fails in its own way.
        return st.st_uid == 0 ? Status{} : notRoots(st);
    }
    if (::fstat(dir.get(), &st) != 0)
        return SysFail("stat", path);
    if (st.st_uid != 0)
        return notRoots(st);
    if ((st.st_mode & kOthersWrite) == 0)
        return {};
    return MakeRoots(dir.get(), path, st);
}

Status KeepFileRootsOwn(const std::string& path, Stranger stranger) {
    if (!RunningAsRoot())
        return {};
    auto strange = [&](const std::string& what) -> Status {
        if (stranger == Stranger::kRefuse)
            return Fail(path + " " + what + ": root reads only a file of its own there");
        logs::Note(path + " " + what + ": removed");
        return RemoveAll(path);
    };
    struct stat link {};
    // Nothing there (or no directory to hold it): nothing to keep.
    auto missing = [] { return errno == ENOENT || errno == ENOTDIR; };
    if (::lstat(path.c_str(), &link) != 0)
        return missing() ? Status{} : SysFail("stat", path);
    int follow = O_NOFOLLOW;
    if (S_ISLNK(link.st_mode)) {
        if (link.st_uid != 0)
            return strange("is a symbolic link of " + Owner(link));
        follow = 0;  // root's own link leads where root meant
    }
    // Only a regular file is opened: opening a device or a pipe may do more than look.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return missing() ? Status{} : SysFail("stat", path);
    if (!S_ISREG(st.st_mode))
        return strange("is not a regular file");
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | follow));
    if (!file || ::fstat(file.get(), &st) != 0)
        return SysFail("open", path);
    if (!S_ISREG(st.st_mode))
        return strange("is not a regular file");
    if (st.st_uid == 0 && (st.st_mode & kOthersWrite) == 0)
        return {};
    // Another user could have written it: what it says is not root's word, and making it root's
    // would make it so.
    if (stranger == Stranger::kRefuse) {
        return Fail(
            logs::Sprintf("%s can be changed by other users (owner %s, mode %04o): check what it "
                          "says, then make it root's alone (chown root:root, chmod 0644)",
                          path, Owner(st), Permissions(st)));
    }
    logs::Note(logs::Sprintf("%s could be changed by other users (owner %s, mode %04o): removed", path,
                             Owner(st), Permissions(st)));
    return RemoveAll(path);
}

Result<Fd> OpenSharedLog(const std::string& path) {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        Fd log(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (log) {
            struct stat st {};
            if (::fstat(log.get(), &st) != 0)
                return SysFail("stat", path);
            if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
                // Its content is everybody's; its owner could still take it from the others.
                if (st.st_uid != 0 && ::fchown(log.get(), 0, static_cast<gid_t>(-1)) != 0)
                    return SysFail("chown", path);
                return log;
            }
            log.reset();
        } else if (errno != ENOENT && errno != ELOOP && errno != EISDIR && errno != ENXIO) {
            return SysFail("open", path);
        }
        if (struct stat there{}; ::lstat(path.c_str(), &there) == 0) {
            logs::Note(path + " was not a plain file of its own: it is made anew");
            QOR_TRY(RemoveAll(path));
        }
        Fd made(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (made) {
            // Open to every user's commands, whatever the creation mask.
            if (::fchmod(made.get(), 0666) != 0)
                return SysFail("chmod", path);
            return made;
        }
        if (errno != EEXIST)
            return SysFail("open", path);
    }
    return SysFail("open", path, EEXIST);
}

Status EnsureTempDir() {
    if (::mkdir(paths::Get().tempRoot.c_str(), 0755) == 0) {
        if (::chmod(paths::Get().tempRoot.c_str(), 0755) != 0)
            return SysFail("chmod", paths::Get().tempRoot);
    } else if (errno != EEXIST) {
        return SysFail("mkdir", paths::Get().tempRoot);
    }
    QOR_TRY(CheckTempRoot());

    const std::string dir = paths::Get().tempDir;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto made = MakeTempDir();
        if (!made)
            return std::unexpected(made.error());
        if (*made)
            return {};
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            return SysFail("stat", dir);
        }
        if (S_ISDIR(st.st_mode) && st.st_uid == 0) {
            if (!OpenToOthers(st))
                return {};
            // Root's, but anyone could move root's work aside: sticky from now on.
            const mode_t now = Permissions(st) | S_ISVTX;
            if (::chmod(dir.c_str(), now) != 0)
                return SysFail("chmod", dir);
            NoteMadeRoots(dir, st, now);
            return {};
        }
        // Someone else's, or a link to anywhere: its owner could swap what root puts there. It
        // stays theirs, beside; root makes its own.
        const std::string aside = dir + ".moved-" + util::NewUuid();
        if (::rename(dir.c_str(), aside.c_str()) != 0) {
            const int err = errno;
            return Fail(
                logs::Sprintf("%s is not root's own directory (owner %s) and cannot be moved aside: %s", dir,
                              Owner(st), SysText("rename", dir, err)));
        }
        logs::Note(logs::Sprintf("%s was not root's own directory (owner %s): moved aside to %s", dir,
                                 Owner(st), aside));
    }
    return Fail(dir + " keeps being taken by another user: root keeps no work files there");
}

Status MakeWorkDir(const std::string& path) {
    QOR_TRY(EnsureTempDir());
    // Never one that exists already: only a directory made here is known to be root's alone.
    if (::mkdir(path.c_str(), 0700) != 0)
        return SysFail("mkdir", path);
    if (::chmod(path.c_str(), 0700) != 0)
        return SysFail("chmod", path);
    return {};
}

bool TempDirIsSomeoneElses() {
    struct stat st {};
    if (::lstat(paths::Get().tempDir.c_str(), &st) != 0)
        return false;
    return !S_ISDIR(st.st_mode) || st.st_uid != 0;
}

}  // namespace qor::file
