#include "internal/service/installing.h"

#include <chrono>

#include "internal/pkg/file/file.h"
#include "internal/pkg/lock/probe.h"
#include "internal/pkg/logs/follower.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/service/install.h"

namespace qor::service {
namespace {

constexpr auto kProbeEvery = std::chrono::seconds(1);
constexpr int kTailLines = 10;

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
    logs::LogFollower log;
    if (!log.Start(paths::Get().processLog, kTailLines))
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
