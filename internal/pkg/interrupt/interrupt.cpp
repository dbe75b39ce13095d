#include "internal/pkg/interrupt/interrupt.h"

#include <signal.h>

#include <atomic>

namespace qor::interrupt {
namespace {

std::atomic<bool> taken{false};

}  // namespace

void MarkTaken() {
    taken = true;
}

bool SignalCame() {
    if (taken)
        return true;
    // Every thread blocks these signals, so one that has come and is not yet taken is pending for
    // the process.
    sigset_t pending;
    if (sigpending(&pending) == 0) {
        for (int sig : kSignals)
            if (sigismember(&pending, sig) == 1)
                return true;
    }
    return taken;
}

}  // namespace qor::interrupt
