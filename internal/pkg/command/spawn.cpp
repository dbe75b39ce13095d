#include "internal/pkg/command/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "internal/pkg/file/file.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/util/eintr.h"
#include "internal/pkg/util/scope.h"

extern char** environ;

namespace qor::command {
namespace {

constexpr size_t kChunk = 1024;

// The follower: hands on what the pipe brings until its end. Once told the program has ended it
// takes only what is already in the pipe and stops, so a background process that kept the write
// end cannot hold Execute up.
void Follow(int pipeFd, int stopFd, const std::function<void(std::string_view)>& onChunk) {
    char buf[kChunk];
    pollfd fds[2] = {{pipeFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (true) {
        if (util::RetryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0)
            return;
        if (fds[1].revents != 0) {
            int avail = 0;
            if (::ioctl(pipeFd, FIONREAD, &avail) != 0)
                return;
            while (avail > 0) {
                const size_t want = std::min(sizeof buf, static_cast<size_t>(avail));
                ssize_t n = util::RetryOnEintr([&] { return ::read(pipeFd, buf, want); });
                if (n <= 0)
                    return;
                onChunk(std::string_view(buf, static_cast<size_t>(n)));
                avail -= static_cast<int>(n);
            }
            return;
        }
        if (fds[0].revents != 0) {
            ssize_t n = util::RetryOnEintr([&] { return ::read(pipeFd, buf, sizeof buf); });
            if (n <= 0)
                return;  // end of the pipe, or a read error
            onChunk(std::string_view(buf, static_cast<size_t>(n)));
        }
    }
}

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { ::posix_spawn_file_actions_init(&fa); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
    posix_spawnattr_t attr;
    Attr() { ::posix_spawnattr_init(&attr); }
    ~Attr() { ::posix_spawnattr_destroy(&attr); }
};

int Redirect(posix_spawn_file_actions_t* fa, int fd, int target) {
    if (fd < 0)
        return ::posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
    return ::posix_spawn_file_actions_adddup2(fa, fd, target);
}

}  // namespace

Result<pid_t> Spawn(const std::vector<std::string>& argv, int stdoutFd, int stderrFd, int stdinFd) {
    if (argv.empty() || argv.front().empty())
        return SysFail("exec", "", ENOENT);
    const std::string& prog = argv.front();

    FileActions fa;
    int rc = stdinFd >= 0
                 ? ::posix_spawn_file_actions_adddup2(&fa.fa, stdinFd, STDIN_FILENO)
                 : ::posix_spawn_file_actions_addopen(&fa.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = Redirect(&fa.fa, stdoutFd, STDOUT_FILENO);
    if (rc == 0)
        rc = Redirect(&fa.fa, stderrFd, STDERR_FILENO);
    if (rc != 0)
        return SysFail("exec", prog, rc);

    Attr at;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = ::posix_spawnattr_setsigmask(&at.attr, &none);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigdefault(&at.attr, &all);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(&at.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0)
        return SysFail("exec", prog, rc);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The program is work in hand until Wait has seen it end: once the process is being
    // interrupted none starts, so none writes into the temporary directory while it is cleared.
    if (!interrupt::BeginWork())
        return SysFail("exec", prog, EINTR);
    pid_t pid = -1;
    if (prog.find('/') == std::string::npos) {
        rc = ::posix_spawnp(&pid, prog.c_str(), &fa.fa, &at.attr, args.data(), environ);
    } else {
        rc = ::posix_spawn(&pid, prog.c_str(), &fa.fa, &at.attr, args.data(), environ);
    }
    if (rc != 0) {
        interrupt::EndWork();
        return SysFail("exec", prog, rc);
    }
    return pid;
}

Result<int> Wait(pid_t pid) {
    int status = 0;
    if (util::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
        interrupt::EndWork();
        return SysFail("wait", std::to_string(pid));
    }
    interrupt::EndWork();
    return status;
}

[[nodiscard]] Status Finish(const Result<pid_t>& started) {
    if (!started)
        return std::unexpected(started.error());
    QOR_TRY_ASSIGN(auto status, Wait(*started));
    return StatusError(status);
}

Status StatusError(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        int code = WEXITSTATUS(waitStatus);
        if (code == 0)
            return {};
        return Fail("exit status " + std::to_string(code));
    }
    if (WIFSIGNALED(waitStatus))
        return Fail("signal: " + SignalName(WTERMSIG(waitStatus)));
    return Fail("exit status " + std::to_string(waitStatus));
}

std::string SignalName(int sig) {
    static constexpr const char* kNames[] = {
        nullptr,
        "hangup",
        "interrupt",
        "quit",
        "illegal instruction",
        "trace/breakpoint trap",
        "aborted",
        "bus error",
        "floating point exception",
        "killed",
        "user defined signal 1",
        "segmentation fault",
        "user defined signal 2",
        "broken pipe",
        "alarm clock",
        "terminated",
        "stack fault",
        "child exited",
        "continued",
        "stopped (signal)",
        "stopped",
        "stopped (tty input)",
        "stopped (tty output)",
        "urgent I/O condition",
        "CPU time limit exceeded",
        "file size limit exceeded",
        "virtual timer expired",
        "profiling timer expired",
        "window changed",
        "I/O possible",
        "power failure",
        "bad system call",
    };
    if (sig > 0 && sig < static_cast<int>(std::size(kNames)))
        return kNames[sig];
    return "signal " + std::to_string(sig);
}

Status RunPiped(const std::vector<std::string>& argv, Stderr stderrTo,
                const std::function<void(std::string_view)>& onChunk) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return SysFail("pipe", "");
    file::Fd readEnd(p[0]), writeEnd(p[1]);
    file::Fd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop)
        return SysFail("eventfd", "");

    // The follower starts before the program, so a program is never left without a reader.
    std::thread follower;
    try {
        follower = std::thread(Follow, readEnd.get(), stop.get(), std::cref(onChunk));
    } catch (const std::system_error& e) {
        return Fail(std::string("start output follower: ") + e.what());
    }
    util::ScopeExit joinFollower([&follower, stopFd = stop.get()] {
        uint64_t one = 1;
        (void)util::RetryOnEintr([&] { return ::write(stopFd, &one, sizeof one); });
        follower.join();
    });

    auto pid = Spawn(argv, writeEnd.get(), stderrTo == Stderr::kWithStdout ? writeEnd.get() : -1);
    writeEnd.reset();  // only the child holds the write end now: its end is the pipe's end
    return Finish(pid);
}

}  // namespace qor::command
