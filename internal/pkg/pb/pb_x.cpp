#include "internal/pkg/pb/pb_x.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qor::pb {
namespace {

struct Terminal {
    std::mutex mu;  // serializes the queries of every bar
    int fd = -1;
    bool opened = false;
};

// Never destroyed: a bar's refresher may still ask for the width while the process exits, and the
// descriptor is the process's own for its whole life.
Terminal& Tty() {
    static Terminal* t = new Terminal;
    return *t;
}

}  // namespace

void OpenTerminal() {
    Terminal& t = Tty();
    std::lock_guard lock(t.mu);
    if (t.opened)
        return;
    int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    t.fd = fd;
    t.opened = true;
}

Result<int> terminalWidth() {
    Terminal& t = Tty();
    std::lock_guard lock(t.mu);
    if (!t.opened)
        return Fail("Not Supported");
    struct winsize ws {};
    if (::ioctl(t.fd, TIOCGWINSZ, &ws) != 0)
        return SysFail("ioctl", "/dev/tty");
    return static_cast<int>(ws.ws_col);
}

}  // namespace qor::pb
