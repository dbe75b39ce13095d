#include "cmd/root/root.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/pkg/command/spawn.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "internal/pkg/http/callback.h"
#include "internal/pkg/http/limits.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/leftovers/leftovers.h"
#include "internal/pkg/lock/lock.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/pb/pb_x.h"
#include "internal/pkg/qorvix/qorvix.h"
#include "internal/service/help.h"
#include "internal/service/install.h"
#include "internal/service/installed.h"
#include "internal/service/installing.h"
#include "internal/service/list.h"
#include "internal/service/remove.h"
#include "internal/service/search.h"
#include "internal/service/show.h"
#include "internal/service/status.h"
#include "internal/service/update.h"

namespace qor::root {
namespace {

int Version(const service::Args&) {
    logs::Println(service::kVersionText);
    return 0;
}

// What running a command takes, besides its handler.
struct Command {
    std::string_view word;
    std::string_view shortForm;  // empty when the command has none
    service::Handler handler;
    // Run by root alone: anyone else is told "qor-pkg <rootOnly> <option>: Permission denied"
    // before anything else is done. Empty: anyone may run it.
    std::string_view rootOnly = {};
    // Holds the operation lock, taken before the arguments are looked at: one system-changing
    // command at a time, and a second one answers at once instead of waiting.
    bool takesLock = false;
    // The action the application service is told was cancelled (USER_CANCELLED, for the package
    // in the second word) when the command is interrupted; empty for none.
    std::string_view cancelAction = {};
};

// Command words are compared whole and case-sensitively; the first match decides.
constexpr Command kCommands[] = {
    {"help", "-h", service::Help},
    {"update", "-u", service::handleUpdate, "[update]", true},
    {"search", "-s", service::handleSearch},
    {"list", "-l", service::handleList},
    {"show", "", service::handleShow},
    {"version", "-v", Version},
    {"install", "-i", service::handleInstall, "[install|-i]", true, "install"},
    {"remove", "-r", service::handleRemove, "[remove|-r]", true, "remove"},
    {"status", "", service::handleStatus},
    {"installed", "", service::handleInstalled},
    {"installing", "", service::handleInstalling},
};

// The command the first word names; none for an unknown word.
const Command* Find(const service::Args& args) {
    if (args.empty())
        return nullptr;
    const std::string& word = args.front();
    for (const Command& c : kCommands) {
        if (word == c.word || (!c.shortForm.empty() && word == c.shortForm))
            return &c;
    }
    return nullptr;
}

// The command's handler, once what the command takes has been had.
int Run(const Command& c, const service::Args& args) {
    if (!c.rootOnly.empty() && !qorvix::IsRoot()) {
        logs::Out("qor-pkg " + std::string(c.rootOnly) + " <option>: Permission denied\n");
        return 0;
    }
    if (c.takesLock) {
        if (!lock::Lock()) {
            logs::Printf("qor-pkg lock is locked by another process!\n");
            return 0;
        }
        logs::Println("The operation of \"qor-pkg\" is being locked.");
        // What an earlier holder left when it was cut off goes before this command needs the room.
        leftovers::Clear();
    }
    return c.handler(args);
}

// What root trusts beside its state directory, in the order it is checked: a directory before what
// lies in it. The catalogue names the server root installs from; an update makes it again, and its
// mark goes with it. The source list is the operator's: only the operator can say it is right.
[[nodiscard]] Status KeepRootsPlaces() {
    QOR_TRY(file::KeepDirRootsOwn(paths::Get().sourceListDir));
    QOR_TRY(file::KeepFileRootsOwn(paths::Get().sourceList, file::Stranger::kRefuse));
    QOR_TRY(file::KeepDirRootsOwn(paths::Get().applicationsDir));
    QOR_TRY(file::KeepFileRootsOwn(paths::Get().catalogueMark, file::Stranger::kRemove));
    return file::KeepFileRootsOwn(paths::Get().appCenterJson, file::Stranger::kRemove);
}

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : interrupt::kSignals)
        sigaddset(&set, sig);
    return set;
}

// The user gave up an install or a removal: tell the application service before leaving.
void ReportCancelled(const service::Args& args, std::string_view action) {
    logs::Println("user exit..." + args[0]);
    if (args.size() < 2)
        return;
    if (auto sent = http::DoCallback(std::string(action), args[1], "USER_CANCELLED", false); !sent) {
        logs::Println("callback failed from user cancel method " + sent.error().text);
    }
    // The command may be telling its own outcome right now: that report is let through whole.
    interrupt::AwaitOutcome(http::NetLimits().callback + std::chrono::seconds(1));
}

// The two exit lines are written once each, in order, whichever way the process ends.
std::mutex exitMu;
int exitLinesWritten = 0;

void ExitLinesUpTo(int n) {
    static constexpr const char* kLines[] = {"开始退出...", "已退出..."};
    for (; exitLinesWritten < n; ++exitLinesWritten)
        logs::Println(kLines[exitLinesWritten]);
}

// The work entries belong to whichever process holds the operation lock: an interrupted query
// must not delete a running install's download from under it. Another user's directory in its
// place holds nothing of the tool's.
bool OwnsWorkEntries() {
    return lock::Held() && !file::TempDirIsSomeoneElses();
}

// A second termination signal, while the orderly exit still waits (on a callback, on a program),
// ends the process at once. The work entries go too when no program works in them: that costs
// no wait. One that does is left to its program, and to the next install.
[[noreturn]] void EndAtOnce(sigset_t signals) {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    std::lock_guard lock(exitMu);
    if (OwnsWorkEntries() && interrupt::AwaitWorkForExit(std::chrono::milliseconds(0)))
        file::RemoveChildFileWithoutDir(paths::Get().tempDir);
    ExitLinesUpTo(2);
    ::_exit(0);
}

[[noreturn]] void doOut(sigset_t signals, service::Args args) {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    interrupt::MarkTaken();
    std::thread(EndAtOnce, signals).detach();
    logs::Println("退出", command::SignalName(sig));
    if (const Command* c = Find(args); c != nullptr && !c->cancelAction.empty())
        ReportCancelled(args, c->cancelAction);
    ExitFunc();
}

}  // namespace

void DoSignOut(const service::Args& args) {
    sigset_t signals = WatchedSignals();
    // Blocked here, before any other thread exists, so every thread inherits the block and only the
    // watcher ever takes these signals. Programs the tool starts get the default mask back.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(doOut, signals, args).detach();
}

void ExitFunc() {
    {
        std::lock_guard lock(exitMu);
        ExitLinesUpTo(1);
    }
    if (OwnsWorkEntries()) {
        // A program still running writes into the directory: it is given a short while to end.
        // One that outlasts it runs on to its end (its keeper writes the shell log) and may still
        // use its work directory: both are left to it, and the next install clears them.
        if (interrupt::AwaitWorkForExit(std::chrono::seconds(3)))
            file::RemoveChildFileWithoutDir(paths::Get().tempDir);
        else
            logs::Note("Programs the command started still run: " + paths::Get().tempDir +
                       " is left to them.");
    }
    std::lock_guard lock(exitMu);
    ExitLinesUpTo(2);
    ::_exit(0);
}

int SwitchCommand(const service::Args& args) {
    if (args.empty())
        return service::Help(args);
    if (const Command* c = Find(args); c != nullptr)
        return Run(*c, args);
    logs::Printf("qor-pkg error: unknown command qor-pkg %s\n", args.front());
    logs::Printf("Try 'qor-pkg help' for more information.\n");
    return 0;
}

namespace {

// Descriptors 0 to 2 must be open before anything is: a file opened while one of them is closed
// would take its number and receive whatever is meant for standard output or error.
void OpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

}  // namespace

int Execute(int argc, char** argv) {
    OpenStandardDescriptors();
    // A reader that goes away (`qor-pkg install P | head -1`) must not end an install mid-way: a
    // write to it fails instead, and the logger passes over it. Programs the tool starts get the
    // default action back.
    ::signal(SIGPIPE, SIG_IGN);
    service::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);

    if (auto setUp = logs::SetUp(); !setUp) {
        // A state directory root must not use is refused by name; anything else is a lack of rights.
        if (setUp.error().sys == 0) {
            logs::Out(setUp.error().text + "\n");
            return 1;
        }
        logs::Out("Permission denied\n");
        return 0;
    }
    pb::OpenTerminal();
    // The source list names the server root installs from, and the records say what root removes:
    // root goes on only with what no other user can change.
    if (Status kept = KeepRootsPlaces(); !kept) {
        logs::Print(kept.error());
        return 1;
    }
    if (!file::Exists(paths::Get().sourceList) && !file::CreateFile(paths::Get().sourceList)) {
        logs::Print("create /etc/apt/qor_sources.list failed！");
        return 1;
    }
    if (!file::Exists(paths::Get().stateDir) && !file::MkdirAll(paths::Get().stateDir, 0755)) {
        logs::Print("create /var/lib/qor-pkg failed！");
        return 1;
    }
    DoSignOut(args);
    const int status = SwitchCommand(args);
    // A Ctrl-C also reaches the programs the command runs, so the command may fail and return before
    // the watcher has even woken: its orderly exit (status 0) must not be overtaken.
    if (interrupt::SignalCame()) {
        for (;;)
            ::pause();
    }
    return status;
}

}  // namespace qor::root
