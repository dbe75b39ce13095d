// qor-bench: drives the tool's own transfer and process code for bench/transfer.sh.
//
//   qor-bench download URL PATH      DownloadFile (its 80-column bar drawn on standard output)
//   qor-bench unzip ZIP DIR          UnzipFile
//   qor-bench execute SECONDS        Execute of `sleep SECONDS`; prints the process's CPU time
//   qor-bench rusage OUT CMD ARGS... runs CMD to its end; writes its peak RSS (its own, and that of
//                                    the largest process of its tree) and CPU time to OUT
//   qor-bench mark                   "indexed" when the catalogue in place carries a mark its readers
//                                    trust, else "unmarked" (bench/e2e.sh says which each run got)
//
// Runs as the tool would (logger set up, creation mask 0), so only inside the sandbox.
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/command/out.h"
#include "internal/pkg/command/spawn.h"
#include "internal/pkg/compress/zip.h"
#include "internal/pkg/logs/log.h"
#include "internal/service/download_record.h"

namespace {

using namespace qor;

int Usage() {
    std::fputs(
        "usage: qor-bench download URL PATH | unzip ZIP DIR | execute SECONDS | rusage OUT CMD [ARGS...] | "
        "mark\n",
        stderr);
    return 2;
}

int Report(const Status& s, const char* what) {
    if (s)
        return 0;
    std::fprintf(stderr, "qor-bench %s: %s\n", what, s.error().text.c_str());
    return 1;
}

double Seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double CpuSeconds(const rusage& ru) {
    return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

int Execute(const std::string& seconds) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    Status s = command::Execute({"sleep", seconds});
    const auto end = std::chrono::steady_clock::now();
    ::getrusage(RUSAGE_SELF, &after);
    if (!s)
        return Report(s, "execute");
    const double wall = std::chrono::duration<double>(end - start).count();
    const double cpu = CpuSeconds(after) - CpuSeconds(before);
    // Only this process is counted (the sleeping child is not): the follower, the waiting caller.
    std::printf("wall_s=%.6f cpu_s=%.6f\n", wall, cpu);
    return 0;
}

// The high-water mark of a process's resident memory (VmHWM), in KiB; -1 when unknown.
long OwnPeakKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Runs a command and measures it the way the kernel accounted for it, so the tool's download and
// the reference command are measured alike. The kernel's peak for a child covers its whole tree
// (dpkg under an install, say): the command's own peak is read as it ends, stopped there by tracing
// it for its exit alone.
int Rusage(const std::string& out, const std::vector<std::string>& cmd) {
    auto pid = command::Spawn(cmd, STDOUT_FILENO, STDERR_FILENO);
    if (!pid) {
        std::fprintf(stderr, "qor-bench rusage: %s\n", pid.error().text.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    // A command that ends before it can be traced just has no own peak.
    const bool traced = ::ptrace(PTRACE_SEIZE, *pid, nullptr, PTRACE_O_TRACEEXIT) == 0;
    long ownKb = -1;
    int status = 0;
    rusage ru{};
    for (;;) {
        if (::wait4(*pid, &status, 0, &ru) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("wait4");
            return 1;
        }
        if (!traced || !WIFSTOPPED(status))
            break;
        int pass = 0;  // a signal the command was to get is handed on
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            ownKb = OwnPeakKb(*pid);
        else
            pass = WSTOPSIG(status);
        ::ptrace(PTRACE_CONT, *pid, nullptr, pass);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    FILE* f = std::fopen(out.c_str(), "we");
    if (f == nullptr) {
        std::perror(out.c_str());
        return 1;
    }
    std::fprintf(f, "maxrss_kb=%ld own_maxrss_kb=%ld cpu_s=%.6f wall_s=%.6f\n", ru.ru_maxrss, ownKb,
                 CpuSeconds(ru), wall);
    if (std::fclose(f) != 0) {
        std::perror(out.c_str());
        return 1;
    }
    if (auto st = command::StatusError(status); !st)
        return Report(st, ("rusage " + cmd.front()).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return Usage();
    const std::string what = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);

    if (what == "rusage") {
        if (args.size() < 2)
            return Usage();
        return Rusage(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    }
    // Only looks: no log set up, nothing written in the state directory.
    if (what == "mark" && args.empty()) {
        std::puts(catalogue::Indexed() ? "indexed" : "unmarked");
        return 0;
    }

    // The tool's own start: creation mask 0, state directory, info log.
    if (auto s = logs::SetUp(); !s)
        return Report(s, "set-up");

    if (what == "download" && args.size() == 2) {
        auto got = service::DownloadFile(args[0], args[1]);
        return Report(got ? Status{} : Status(std::unexpected(got.error())), "download");
    }
    if (what == "unzip" && args.size() == 2)
        return Report(compress::UnzipFile(args[0], args[1]), "unzip");
    if (what == "execute" && args.size() == 1)
        return Execute(args[0]);
    return Usage();
}
