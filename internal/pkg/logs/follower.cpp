#include "internal/pkg/logs/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/pkg/logs/log.h"
#include "internal/pkg/logs/text.h"
#include "internal/pkg/util/eintr.h"

namespace qor::logs {
namespace {

// How long a line without its end yet is held back, waiting for the rest of it.
constexpr auto kHoldPartLine = std::chrono::milliseconds(250);

// The log holds what other programs printed: shown as text, never as terminal controls.
void ShowLines(std::string_view text) {
    Print(Printable(text, true));
}

}  // namespace

size_t lastLinesStart(std::string_view text, int n) {
    if (text.empty() || n <= 0)
        return text.size();
    // The line end of the last line belongs to it; a last line without one counts all the same.
    size_t i = text.back() == '\n' ? text.size() - 1 : text.size();
    while (i > 0) {
        size_t nl = text.rfind('\n', i - 1);
        if (nl == std::string_view::npos)
            return 0;
        if (--n == 0)
            return nl + 1;
        i = nl;
    }
    return 0;
}

bool LogFollower::Start(const std::string& path, int tailLines) {
    auto fd = file::Open(path, O_RDONLY);
    if (!fd)
        return false;
    fd_ = std::move(*fd);
    std::string text;
    if (!ReadNew(text))
        return false;
    Show(std::string_view(text).substr(lastLinesStart(text, tailLines)));
    // Told of every change to the log, so new lines show at once; without it, by polling.
    notify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (notify_ && ::inotify_add_watch(notify_.get(), path.c_str(), IN_MODIFY) < 0)
        notify_.reset();
    return true;
}

void LogFollower::Follow(std::chrono::milliseconds timeout) {
    if (notify_) {
        pollfd p{notify_.get(), POLLIN, 0};
        int wait = static_cast<int>(std::min(timeout, kHoldPartLine).count());
        if (::poll(&p, 1, wait) > 0) {
            char events[4096];
            while (::read(notify_.get(), events, sizeof events) > 0) {
            }
        }
    } else {
        ::usleep(static_cast<useconds_t>(std::min(timeout, kHoldPartLine).count() * 1000));
    }
    std::string text;
    if (ReadNew(text))
        Show(text);
    // A line whose end has not come for a while is shown as it is.
    auto now = std::chrono::steady_clock::now();
    if (!part_.empty() && now - partSince_ >= kHoldPartLine) {
        ShowLines(part_);
        part_.clear();
    }
}

void LogFollower::Finish() {
    std::string text;
    if (ReadNew(text))
        Show(text);
    if (!part_.empty())
        ShowLines(part_);
    part_.clear();
}

// Reads what was added since the last read. A log that became shorter was started afresh by a new
// writer: it is read from its start.
bool LogFollower::ReadNew(std::string& out) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && st.st_size < offset_) {
        offset_ = 0;
        part_.clear();
    }
    char buf[16384];
    for (;;) {
        ssize_t n = util::RetryOnEintr([&] { return ::pread(fd_.get(), buf, sizeof buf, offset_); });
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
        offset_ += n;
    }
}

void LogFollower::Show(std::string_view text) {
    if (text.empty())
        return;
    size_t end = text.rfind('\n');
    if (end == std::string_view::npos) {
        if (part_.empty())
            partSince_ = std::chrono::steady_clock::now();
        part_.append(text);
        return;
    }
    std::string whole = std::move(part_);
    whole.append(text.substr(0, end + 1));
    ShowLines(whole);
    part_.assign(text.substr(end + 1));
    partSince_ = std::chrono::steady_clock::now();
}

}  // namespace qor::logs
