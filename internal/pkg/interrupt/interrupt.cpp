#include "internal/pkg/interrupt/interrupt.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qor::interrupt {
namespace {

std::atomic<bool> taken{false};

struct WorkState {
    std::mutex mu;
    std::condition_variable ended;
    int running = 0;
    bool exiting = false;
};

WorkState& work() {
    static WorkState state;
    return state;
}

struct OutcomeState {
    std::mutex mu;
    std::condition_variable reported;
    bool claimed = false;
    bool reporting = false;  // claimed by the command, its report not yet done
};

OutcomeState& outcome() {
    static OutcomeState state;
    return state;
}

}  // namespace

bool ClaimOutcome() {
    OutcomeState& o = outcome();
    std::lock_guard lock(o.mu);
    if (o.claimed)
        return false;
    o.claimed = true;
    o.reporting = true;
    return true;
}

void OutcomeReported() {
    OutcomeState& o = outcome();
    {
        std::lock_guard lock(o.mu);
        o.reporting = false;
    }
    o.reported.notify_all();
}

void ForgetOutcome() {
    OutcomeState& o = outcome();
    std::lock_guard lock(o.mu);
    o.claimed = false;
    o.reporting = false;
}

void AwaitOutcome(std::chrono::milliseconds bound) {
    OutcomeState& o = outcome();
    std::unique_lock lock(o.mu);
    o.reported.wait_for(lock, bound, [&] { return !o.reporting; });
}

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

bool BeginWork() {
    WorkState& w = work();
    std::lock_guard lock(w.mu);
    // Under the lock: either the watcher's clearing sees this work, or this work sees the exit.
    if (w.exiting || SignalCame())
        return false;
    ++w.running;
    return true;
}

void EndWork() {
    WorkState& w = work();
    {
        std::lock_guard lock(w.mu);
        --w.running;
    }
    w.ended.notify_all();
}

bool AwaitWorkForExit(std::chrono::milliseconds bound) {
    WorkState& w = work();
    std::unique_lock lock(w.mu);
    w.exiting = true;
    return w.ended.wait_for(lock, bound, [&] { return w.running <= 0; });
}

}  // namespace qor::interrupt
