#include "internal/service/installing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/pkg/file/file.h"
#include "internal/pkg/lock/probe.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/util/eintr.h"
#include "internal/service/install.h"

namespace qor::service {
namespace {

constexpr auto kProbeEvery = std::chrono::seconds(1);
// How long a line without its end yet is held back, waiting for the rest of it.
constexpr auto kHoldPartLine = std::chrono::milliseconds(250);
constexpr int kTailLines = 10;

// The log holds what the install's programs printed: shown as text, never as terminal controls.
void ShowLines(std::string_view text) {
    logs::Print(logs::Printable(text, true));
}

// Prints what the install added to its log, a whole line at a time (the logger ends every message
// with a line end, so a line printed in two pieces would show as two lines).
class LogFollower {
  public:
    // Opens the log and prints its last lines, as tail does.
    bool Start() {
        auto fd = file::Open(paths::Get().processLog, O_RDONLY);
        if (!fd)
            return false;
        fd_ = std::move(*fd);
        std::string text;
        if (!ReadNew(text))
            return false;
        std::string_view last = std::string_view(text).substr(lastLinesStart(text, kTailLines));
        Show(last);
        // Told of every change to the log, so new lines show at once; without it, by polling.
        notify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (notify_ && ::inotify_add_watch(notify_.get(), paths::Get().processLog.c_str(), IN_MODIFY) < 0)
            notify_.reset();
        return true;
    }

    // Waits at most timeout for the log to change, then shows what was added.
    void Follow(std::chrono::milliseconds timeout) {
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

    // The install has ended: shows the rest of the log, an unfinished last line included.
    void Finish() {
        std::string text;
        if (ReadNew(text))
            Show(text);
        if (!part_.empty())
            ShowLines(part_);
        part_.clear();
    }

  private:
    // Reads what was added since the last read. A log that became shorter was started afresh by a
    // new install: it is read from its start.
    bool ReadNew(std::string& out) {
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

    void Show(std::string_view text) {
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

    file::Fd fd_;
    file::Fd notify_;
    off_t offset_ = 0;
    std::string part_;
    std::chrono::steady_clock::time_point partSince_;
};

void doInstalling(const std::string& name) {
    if (!lock::OperationRunning()) {
        logs::Printf("no installing process running.");
        return;
    }
    // The log of the last install names its package on the first line; a running remove or update
    // leaves the log of an earlier install there, which is compared all the same.
    auto first = file::ReadFirstLine(paths::Get().processLog);
    if (!first || *first != name)
        return;
    LogFollower log;
    if (!log.Start())
        return;
    // The install holds the operation lock until it ends: once the lock is free, the log is
    // complete. It is asked once a second.
    auto nextProbe = std::chrono::steady_clock::now() + kProbeEvery;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= nextProbe) {
            if (!lock::OperationRunning())
                break;
            nextProbe = now + kProbeEvery;
        }
        log.Follow(std::chrono::duration_cast<std::chrono::milliseconds>(nextProbe - now));
    }
    log.Finish();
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

int handleInstalling(const Args& args) {
    if (args.size() != 2) {
        logs::Out("qor-pkg [installing] : Please enter the correct parameter\n");
        return 0;
    }
    if (args[1] == "help" || args[1] == "-h") {
        logs::Out(kInstallUsage);
        return 0;
    }
    doInstalling(args[1]);
    return 0;
}

}  // namespace qor::service
