/*
 * Starts the tool, or another program, as a child process the way a user would, and collects its
 * output while it runs. The Process constructor builds argv and the environment, makes pipes or a
 * pseudo-terminal, then forks. The child resets its signals and creation mask, leads a new
 * session, may drop to nobody, and execs. Two reader threads fill out_ and err_ under mu_ and wake
 * cv_. WaitForOutput watches that text, and Wait reaps the child, joins the readers and freezes
 * the result, so Wait returns only after both streams reached end of file.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qor::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Runs only in the forked child. It writes with dprintf and leaves with _exit, so no stdio buffers
// or exit handlers copied from the parent run twice.
[[noreturn]] void ChildFail(const char* what) {
    dprintf(STDERR_FILENO, "test runner: %s: %s\n", what, std::strerror(errno));
    _exit(127);
}

std::vector<std::string> ChildEnvironment(const RunOptions& o) {
    std::vector<std::string> env;
    if (o.asNobody) {
        // What a login of nobody would have: nothing of root's environment leaks in.
        env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/nonexistent",
               "USER=nobody", "LOGNAME=nobody", "SHELL=/usr/sbin/nologin"};
    } else {
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
    }
    for (const auto& extra : o.env) {
        // The key keeps its '=', so "PATH=" does not match "PATHEXT=…". For example, "LANG=C"
        // gives the key "LANG=", which drops any inherited LANG entry before the new one is
        // appended.
        auto key = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& v) { return v.starts_with(key); });
        env.push_back(extra);
    }
    return env;
}

}  // namespace

const char* SourceDir() {
    return QOR_SOURCE_DIR;
}
const char* BuiltTool() {
    return QOR_BINARY;
}
const char* BuiltCenter() {
    return QOR_CENTER_BINARY;
}

const std::string& ToolPath() {
    // A function-local static, so the copy happens once per process even if several threads ask
    // for the path.
    static const std::string path = [] {
        // Copied into the sandbox's own /usr/local/bin: every user can reach it there, wherever the
        // build tree lies, and process listings show a plain "qor-pkg".
        std::string target = "/usr/local/bin/qor-pkg";
        // QOR_TOOL_BINARY puts another build under test (another architecture's); QOR_TOOL_EMULATOR is
        // the command that runs it. Without binfmt_misc the kernel cannot start a foreign binary, so the
        // copy goes aside and /usr/local/bin/qor-pkg becomes a script that execs the emulator on it:
        // whoever starts "qor-pkg" (the tests, sudo, a shell, as root or nobody) gets the emulated tool,
        // and the process they list or signal is the emulator running it, which passes signals on.
        const char* other = std::getenv("QOR_TOOL_BINARY");
        const char* emulator = std::getenv("QOR_TOOL_EMULATOR");
        // An empty QOR_TOOL_BINARY counts as unset.
        const std::string built = other && *other ? other : BuiltTool();
        const auto replace = std::filesystem::copy_options::overwrite_existing;
        if (emulator && *emulator) {
            const std::string foreign = "/usr/local/libexec/qor-pkg/qor-pkg";
            std::filesystem::create_directories("/usr/local/libexec/qor-pkg");
            std::filesystem::copy_file(built, foreign, replace);
            ::chmod(foreign.c_str(), 0755);
            // The emulator string goes into the script unquoted, so sh splits it and it may carry
            // arguments of its own.
            WriteFile(target, "#!/bin/sh\nexec " + std::string(emulator) + " " + foreign + " \"$@\"\n", 0755);
        } else {
            std::filesystem::copy_file(built, target, replace);
            ::chmod(target.c_str(), 0755);
        }
        return target;
    }();
    return path;
}

Process::Process(RunOptions o) {
    std::string program = o.program.empty() ? ToolPath() : o.program;
    std::vector<std::string> argvStore;
    // argv[0] is the plain "qor-pkg" for the built tool and the full path for any other program.
    argvStore.push_back(o.program.empty() ? "qor-pkg" : program);
    argvStore.insert(argvStore.end(), o.args.begin(), o.args.end());
    std::vector<std::string> envStore = ChildEnvironment(o);
    std::vector<char*> argv, envp;
    // argv and envp point into argvStore and envStore, which stay alive in this scope until the
    // child has called execve.
    for (auto& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    // Every end is close-on-exec. Only the copies that dup2 places on descriptors 0 to 2 survive
    // exec, because dup2 clears that flag on the new descriptor.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    int master = -1, slave = -1;
    if (o.withTerminal) {
        struct winsize ws {};
        ws.ws_col = o.columns;
        ws.ws_row = o.rows;
        if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error("openpty failed");
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    }

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The child inherits the parent's mask and dispositions. exec keeps ignored signals
        // ignored, so all are reset to start the tool as a shell would.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s)
            signal(s, SIG_DFL);
        ::umask(o.mask);
        // TIOCSCTTY below works only for a session leader without a controlling terminal, and
        // setsid makes the child one.
        if (::setsid() < 0)
            ChildFail("setsid");
        // With a terminal, stderr also goes to the terminal, so err_ stays empty and the err
        // reader just sees end of file.
        if (o.withTerminal) {
            if (::ioctl(slave, TIOCSCTTY, 0) != 0)
                ChildFail("TIOCSCTTY");
            ::dup2(slave, STDOUT_FILENO);
            ::dup2(slave, STDERR_FILENO);
        } else {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
        }
        ::dup2(in[0], STDIN_FILENO);
        // The order matters: once the uid is nobody, setgroups and setgid are no longer permitted.
        if (o.asNobody) {
            if (::setgroups(0, nullptr) || ::setgid(kNogroup) || ::setuid(kNobody))
                ChildFail("drop to nobody");
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ChildFail("execve");
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent closes its copy of the slave so that a read on master fails with EIO once the
    // child's last copy closes.
    if (slave >= 0)
        ::close(slave);
    // This write happens before any reader exists. Input larger than the pipe buffer would block
    // here until the child reads.
    if (!o.input.empty()) {
        // Small inputs only: a pipe buffer holds them without a reader.
        (void)!::write(in[1], o.input.data(), o.input.size());
    }
    ::close(in[1]);
    // Set before the threads start. Each Collect decrements it when its stream ends, and
    // WaitForOutput uses zero to mean the process can print nothing more.
    open_streams_ = 2;
    readers_.emplace_back([this, fd = o.withTerminal ? master : out[0]] { Collect(fd, &out_); });
    readers_.emplace_back([this, fd = err[0]] { Collect(fd, &err_); });
    // With a terminal the stdout pipe is unused. Its write end was already closed above.
    if (o.withTerminal)
        ::close(out[0]);
}

Process::~Process() {
    // An unwaited process is killed and reaped, which also joins the readers before the members
    // they write are destroyed.
    if (!waited_) {
        Signal(SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

void Process::Collect(int fd, std::string* sink) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // EOF, or EIO once a terminal's last writer is gone
        std::lock_guard lock(mu_);
        sink->append(buf, static_cast<size_t>(n));
        cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    --open_streams_;
    cv_.notify_all();
}

void Process::Signal(int sig) const {
    if (pid_ > 0)
        ::kill(pid_, sig);
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate also stops when both streams closed, so an ended process does not hold the
    // caller for the whole timeout. The second find tells "found" apart from "ended or timed out".
    return cv_.wait_for(lock, timeout, [&] {
        return out_.find(text) != std::string::npos || open_streams_ == 0;
    }) && out_.find(text) != std::string::npos;
}

std::string Process::Output() {
    std::lock_guard lock(mu_);
    return out_;
}

RunResult Process::Wait(std::chrono::milliseconds timeout) {
    if (waited_)
        return result_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Polls every 5 ms. Past the deadline the child is killed and reaped with a blocking wait.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            break;
        if (r < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined before out_ and err_ are copied, so the result holds everything. This blocks until
    // every process holding a write end has closed it.
    for (auto& t : readers_)
        t.join();
    waited_ = true;
    result_.out = out_;
    result_.err = err_;
    // For example, a child killed by SIGKILL (9) reports 137.
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result_;
}

RunResult RunTool(RunOptions options) {
    Process p(std::move(options));
    return p.Wait();
}

RunResult RunTool(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    return RunTool(std::move(o));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
    // Parent directories are made first. The mode is set afterwards with chmod, so the creation
    // mask does not decide it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), mode);
}

unsigned FileMode(const std::string& path) {
    struct stat st {};
    // lstat reports a symlink's own mode rather than its target's. A missing path gives 0.
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing or unreadable directory give an empty list instead
    // of throwing.
    for (const auto& e : std::filesystem::directory_iterator(path, ec))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qor::test
