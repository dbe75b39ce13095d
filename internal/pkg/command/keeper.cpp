#include "internal/pkg/command/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "internal/pkg/command/spawn.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/logs/text.h"
#include "internal/pkg/util/eintr.h"

extern char** environ;

namespace qor::command {
namespace {

constexpr size_t kChunk = 1024;

// What the keeper tells the tool, each in one write: chunks of output, then how the program ended
// or why it could not start.
enum class Kind : uint32_t { kOutput = 1, kEnded, kNotStarted };
struct Header {
    Kind kind;
    uint32_t value;  // the chunk's length, the program's wait status, or the start's errno
};

// Everything the keeper and the program need, made before the fork: the tool has other threads,
// so the forked keeper may hold none of their locks and calls async-signal-safe functions alone
// (no allocation, no logger).
struct Plan {
    std::vector<char*> argv;         // null-terminated
    std::vector<std::string> tries;  // the paths to try, in order, as execvp would
    bool withStderr = true;
    KeptFiles files;
    int toTool = -1;
    unsigned fdLimit = 0;  // for closing descriptors one by one where close_range is missing
};

std::vector<std::string> Tries(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return {program};
    const char* path = ::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> tries;
    for (size_t start = 0;;) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string_view dir = dirs.substr(start, end - start);
        // An empty entry is the working directory.
        tries.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (end == dirs.size())
            return tries;
        start = end + 1;
    }
}

// From here to the end of the namespace: what runs in the forked processes.

// Moves all of size bytes through io (read or write), taking up what a call leaves; false at an
// end or an error.
template <class Byte, class Io>
bool Whole(Io io, int fd, Byte* at, size_t size) {
    while (size > 0) {
        ssize_t n = io(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool Put(int fd, const void* data, size_t size) {
    return Whole([](int to, const char* at, size_t n) { return ::write(to, at, n); }, fd,
                 static_cast<const char*>(data), size);
}

// Reads exactly size bytes.
bool Take(int fd, void* data, size_t size) {
    return Whole([](int from, char* at, size_t n) { return ::read(from, at, n); }, fd,
                 static_cast<char*>(data), size);
}

void CloseRange(unsigned first, unsigned last, unsigned fdLimit) {
    if (first > last || ::close_range(first, last, 0) == 0)
        return;
    for (unsigned fd = first; fd <= last && fd < fdLimit; ++fd)
        (void)::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 on but those in keep (-1 entries stand for none).
template <size_t N>
void CloseAllBut(int (&keep)[N], unsigned fdLimit) {
    std::sort(keep, keep + N);
    unsigned next = 3;
    for (int fd : keep) {
        if (fd < static_cast<int>(next))
            continue;
        CloseRange(next, static_cast<unsigned>(fd) - 1, fdLimit);
        next = static_cast<unsigned>(fd) + 1;
    }
    CloseRange(next, UINT_MAX, fdLimit);
}

// Becomes the program; gives the reason when it cannot, as execvp would: a directory of the search
// path that cannot be searched or a file that cannot be run is remembered, the first other failure
// ends the search.
int Exec(const Plan& plan) {
    bool denied = false;
    int last = ENOENT;
    for (const std::string& path : plan.tries) {
        ::execve(path.c_str(), plan.argv.data(), environ);
        switch (errno) {
            case EACCES:
                denied = true;
                [[fallthrough]];
            case ENOENT:
            case ENOTDIR:
            case ESTALE:
            case ENODEV:
            case ETIMEDOUT:
                last = errno;
                break;
            default:
                return errno;
        }
    }
    return denied ? EACCES : last;
}

// The program's side of the fork: the keeper's standard descriptors are /dev/null already.
[[noreturn]] void Program(const Plan& plan, int output, int failed) {
    ::dup2(output, STDOUT_FILENO);
    if (plan.withStderr)
        ::dup2(output, STDERR_FILENO);
    // What a program expects: default dispositions (the tool ignores SIGPIPE, the keeper the
    // termination signals) and nothing blocked (the tool blocks the termination signals).
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        (void)::sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int keep[] = {failed};  // closed by a successful exec
    CloseAllBut(keep, plan.fdLimit);
    const int error = Exec(plan);
    (void)Put(failed, &error, sizeof error);
    ::_exit(127);
}

class Keeper {
  public:
    explicit Keeper(Plan& plan) : plan_(plan) {}

    [[noreturn]] void Run() {
        Isolate();
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        const int events = ::signalfd(-1, &child, SFD_CLOEXEC);
        int output[2], failed[2];
        if (events < 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(failed, O_CLOEXEC) != 0)
            Leave(Kind::kNotStarted, errno);
        const pid_t pid = ::fork();
        if (pid == 0)
            Program(plan_, output[1], failed[1]);
        const int forkError = errno;
        ::close(output[1]);
        ::close(failed[1]);
        if (pid < 0)
            Leave(Kind::kNotStarted, forkError);
        // The exec closes the other end; a failed one writes its reason.
        if (int error = 0; Take(failed[0], &error, sizeof error)) {
            int status = 0;
            (void)util::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
            Leave(Kind::kNotStarted, error);
        }
        ::close(failed[0]);
        Leave(Kind::kEnded, Follow(output[0], events, pid));
    }

  private:
    // The keeper lives on whatever ends the tool, and holds nothing of the tool's but the files it
    // writes: the tool's standard output held open would keep its reader waiting, the operation
    // lock and the tool's connections end with the tool.
    void Isolate() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE})
            (void)::sigaction(sig, &ignore, nullptr);
        // The program's end is taken from a signalfd.
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        ::sigprocmask(SIG_SETMASK, &child, nullptr);
        int keep[] = {plan_.toTool, plan_.files.raw, plan_.files.logged[0], plan_.files.logged[1]};
        CloseAllBut(keep, plan_.fdLimit);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
            ::dup2(null, fd);
        if (null > STDERR_FILENO)
            ::close(null);
    }

    // Hands on the output until the program has ended: then only what is already in the pipe, so
    // that a process the program left with the output open cannot hold the keeper. Gives the
    // program's wait status.
    int Follow(int output, int events, pid_t pid) {
        char chunk[kChunk];
        int status = 0;
        pollfd fds[2] = {{output, POLLIN, 0}, {events, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[0].revents != 0) {
                ssize_t n = ::read(output, chunk, sizeof chunk);
                if (n > 0)
                    Deliver(chunk, static_cast<size_t>(n));
                else if (n == 0 || errno != EINTR)
                    break;  // every writer is gone, or the pipe failed
            }
            if (fds[1].revents != 0) {
                signalfd_siginfo info;
                (void)!::read(events, &info, sizeof info);
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    DeliverWhatIsThere(output, chunk);
                    return status;
                }
            }
        }
        (void)util::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
        return status;
    }

    void DeliverWhatIsThere(int output, char (&chunk)[kChunk]) {
        int avail = 0;
        if (::ioctl(output, FIONREAD, &avail) != 0)
            return;
        while (avail > 0) {
            const size_t want = std::min(sizeof chunk, static_cast<size_t>(avail));
            ssize_t n = ::read(output, chunk, want);
            if (n <= 0)
                return;
            Deliver(chunk, static_cast<size_t>(n));
            avail -= static_cast<int>(n);
        }
    }

    // The files first, then the tool: once the tool is gone, the files alone.
    void Deliver(const char* data, size_t size) {
        if (plan_.files.raw >= 0)
            (void)Put(plan_.files.raw, data, size);
        char line[kChunk + 1];
        const size_t length = logs::ComposeChunk(std::string_view(data, size), line);
        for (int fd : plan_.files.logged)
            if (fd >= 0)
                (void)Put(fd, line, length);
        char frame[sizeof(Header) + kChunk];
        const Header header{Kind::kOutput, static_cast<uint32_t>(size)};
        std::memcpy(frame, &header, sizeof header);
        std::memcpy(frame + sizeof header, data, size);
        Tell(frame, sizeof header + size);
    }

    void Tell(const void* data, size_t size) {
        if (plan_.toTool >= 0 && !Put(plan_.toTool, data, size)) {
            ::close(plan_.toTool);
            plan_.toTool = -1;
        }
    }

    [[noreturn]] void Leave(Kind kind, int value) {
        const Header header{kind, static_cast<uint32_t>(value)};
        Tell(&header, sizeof header);
        ::_exit(0);
    }

    Plan& plan_;
};

}  // namespace

Status RunPiped(const std::vector<std::string>& argv, Stderr stderrTo,
                const std::function<void(std::string_view)>& onChunk, const KeptFiles& files) {
    if (argv.empty() || argv.front().empty())
        return SysFail("exec", "", ENOENT);
    const std::string& program = argv.front();
    Plan plan;
    for (const std::string& a : argv)
        plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    plan.tries = Tries(program);
    plan.withStderr = stderrTo == Stderr::kWithStdout;
    plan.files = files;
    rlimit limit{};
    plan.fdLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                       ? static_cast<unsigned>(limit.rlim_cur)
                       : 65536;

    int link[2];
    if (::pipe2(link, O_CLOEXEC) != 0)
        return SysFail("pipe", "");
    file::Fd fromKeeper(link[0]), toTool(link[1]);
    plan.toTool = toTool.get();

    // The program is work in hand until its keeper has ended: once the process is being
    // interrupted none starts, so none writes into the temporary directory while it is cleared.
    interrupt::Work work;
    if (!work.Begun())
        return SysFail("exec", program, EINTR);
    const pid_t keeper = ::fork();
    if (keeper == 0)
        Keeper(plan).Run();
    if (keeper < 0)
        return SysFail("exec", program);
    toTool.reset();  // only the keeper writes: its end is the link's end

    Header outcome{Kind::kOutput, 0};
    char chunk[kChunk];
    for (Header header{}; Take(fromKeeper.get(), &header, sizeof header);) {
        if (header.kind != Kind::kOutput) {
            outcome = header;
            break;
        }
        if (header.value > kChunk || !Take(fromKeeper.get(), chunk, header.value))
            break;
        onChunk(std::string_view(chunk, header.value));
    }
    fromKeeper.reset();
    int keeperStatus = 0;
    if (util::RetryOnEintr([&] { return ::waitpid(keeper, &keeperStatus, 0); }) < 0)
        return SysFail("wait", std::to_string(keeper));
    switch (outcome.kind) {
        case Kind::kEnded:
            return StatusError(static_cast<int>(outcome.value));
        case Kind::kNotStarted:
            return SysFail("exec", program, static_cast<int>(outcome.value));
        default:
            // The keeper itself was ended (someone killed it): that is how the run ended.
            if (WIFSIGNALED(keeperStatus))
                return StatusError(keeperStatus);
            return Fail("the program's keeper ended without its outcome");
    }
}

}  // namespace qor::command
