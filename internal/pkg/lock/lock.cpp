#include "internal/pkg/lock/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "internal/pkg/paths/paths.h"

namespace qor::lock {
namespace {

struct Handles {
    std::mutex mu;
    std::vector<int> fds;
};

// Never destroyed: closing a handle would give the lock up before the process ends.
Handles& held() {
    static Handles* h = new Handles;
    return *h;
}

}  // namespace

Status Lock() {
    // O_CLOEXEC: a daemon started by a package script must not keep the lock after we end.
    int fd = ::open(paths::Get().lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return SysFail("open", paths::Get().lockFile);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        // This handle holds no lock, so closing it gives nothing up; keeping it would leak one
        // descriptor per probe of a caller that retries every second.
        ::close(fd);
        return SysFail("flock", paths::Get().lockFile, err);
    }
    Handles& h = held();
    std::lock_guard guard(h.mu);
    h.fds.push_back(fd);
    return {};
}

bool Held() {
    Handles& h = held();
    std::lock_guard guard(h.mu);
    return !h.fds.empty();
}

}  // namespace qor::lock
