#include "internal/pkg/lock/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"

namespace qor::lock {
namespace {

constexpr int kAttempts = 3;

struct Handles {
    std::mutex mu;
    std::vector<int> fds;
};

// Never destroyed: closing a handle would give the lock up before the process ends.
Handles& held() {
    static Handles* h = new Handles;
    return *h;
}

// Root's own plain file that no one else may even open: whoever can open a file can hold flock
// on it, and so stop every install.
bool RootsAlone(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The lock file as root uses it: root's alone, opened without following a link. Anything else at
// its name (another user's file, a link, a directory, a pipe, a file others may open) is left
// unopened, removed, and made anew: a descriptor another user kept from an earlier version then
// holds a file nobody uses.
[[nodiscard]] Result<file::Fd> OpenRootsLock(const std::string& path) {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        struct stat there {};
        if (::lstat(path.c_str(), &there) == 0) {
            if (RootsAlone(there)) {
                file::Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                struct stat st {};
                if (fd && ::fstat(fd.get(), &st) == 0 && SameFile(st, there) && RootsAlone(st))
                    return fd;
                if (!fd && errno != ENOENT && errno != ELOOP)
                    return SysFail("open", path);
                continue;  // changed meanwhile: looked at again
            }
            logs::Note(
                logs::Sprintf("%s was not root's own plain file (owner uid %d, mode %04o): it is made anew",
                              path, static_cast<int>(there.st_uid), there.st_mode & 07777));
            QOR_TRY(file::RemoveAll(path));
        } else if (errno != ENOENT) {
            return SysFail("stat", path);
        }
        file::Fd made(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (made) {
            if (::fchmod(made.get(), 0600) != 0)
                return SysFail("chmod", path);
            return made;
        }
        if (errno != EEXIST)
            return SysFail("open", path);
    }
    return SysFail("open", path, EEXIST);
}

[[nodiscard]] Result<file::Fd> OpenLock(const std::string& path) {
    if (file::RunningAsRoot())
        return OpenRootsLock(path);
    // Anyone else only asks whether root's lock is held (see probe.h).
    return file::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

}  // namespace

Status Lock() {
    const std::string& path = paths::Get().lockFile;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // O_CLOEXEC: a daemon started by a package script must not keep the lock after we end.
        QOR_TRY_ASSIGN(auto fd, OpenLock(path));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            // This handle holds no lock, so closing it gives nothing up; keeping it would leak one
            // descriptor per probe of a caller that retries every second.
            return SysFail("flock", path);
        }
        // Another root process may have made the file anew while this one took the old: the lock
        // counts only on the file at the name.
        struct stat mine {
        }, now{};
        if (file::RunningAsRoot() &&
            (::fstat(fd.get(), &mine) != 0 || ::lstat(path.c_str(), &now) != 0 || !SameFile(mine, now)))
            continue;
        Handles& h = held();
        std::lock_guard guard(h.mu);
        h.fds.push_back(fd.release());
        return {};
    }
    return SysFail("flock", path, EWOULDBLOCK);
}

bool Held() {
    Handles& h = held();
    std::lock_guard guard(h.mu);
    return !h.fds.empty();
}

}  // namespace qor::lock
