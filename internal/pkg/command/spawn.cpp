/*
 * Starts a program with posix_spawn and collects its end. Spawn sets up the program's standard
 * descriptors, closes the rest, resets its signal mask and dispositions, and marks it as interrupt
 * work. Each successful Spawn must be followed by Wait (directly or through Finish), which ends
 * that work whether or not waitpid succeeds. StatusError and SignalName turn a wait status into
 * text.
 */
#include "internal/pkg/command/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/util/eintr.h"

extern char** environ;

namespace qor::command {
namespace {

// These tie destroy to init, so every early return from Spawn releases the actions and attributes.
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

// A negative fd means /dev/null opened write-only at target; Spawn(argv, -1, -1) thus discards
// both output and error.
int Redirect(posix_spawn_file_actions_t* fa, int fd, int target) {
    if (fd < 0)
        return ::posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
    return ::posix_spawn_file_actions_adddup2(fa, fd, target);
}

}  // namespace

// The posix_spawn functions return their error number rather than setting errno, which is why rc
// is handed to SysFail.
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
    // Close-on-exec covers the tool's own descriptors, not those it was handed without it.
    if (rc == 0)
        rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.fa, STDERR_FILENO + 1);
    if (rc != 0)
        return SysFail("exec", prog, rc);

    Attr at;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Mask and defaults take effect only once their flags are set; every signal goes to its
    // default, so nothing the tool ignores or blocks carries into the program.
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
    // Without a "/" posix_spawnp searches PATH; with one, as in "./x", the path is taken relative
    // to the working directory.
    if (prog.find('/') == std::string::npos) {
        rc = ::posix_spawnp(&pid, prog.c_str(), &fa.fa, &at.attr, args.data(), environ);
    } else {
        rc = ::posix_spawn(&pid, prog.c_str(), &fa.fa, &at.attr, args.data(), environ);
    }
    // No Wait will follow a failed start, so the work begun above ends here.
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

// An exit of 0 is success, an exit of 3 gives "exit status 3", and death by signal 9 gives
// "signal: killed"; any other status is shown as its raw number.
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

// The table follows the Linux signal numbers, so 9 is "killed" and 15 "terminated"; entry 0 is
// never returned because sig must be positive, and 40 gives "signal 40".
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

}  // namespace qor::command
