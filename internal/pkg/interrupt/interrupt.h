// Whether the process is being interrupted: a termination signal has come (taken by the watcher or
// still pending). Once it has, the watcher alone decides how the command ends.
#pragma once

#include <signal.h>

#include <chrono>

#include "internal/pkg/error/error.h"

namespace qor::interrupt {

// The termination signals the watcher takes.
inline constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// Called by the watcher when it has taken a signal.
void MarkTaken();

// True once a termination signal has come, whether or not the watcher has woken to take it yet.
bool SignalCame();

// Work in the tool's temporary directory (a program running, a work entry being made) is begun and
// ended around it, so that the watcher clears a directory nobody is writing into. Once a signal has
// come no work begins (BeginWork answers false); the watcher waits for the work in hand to end, at
// most `bound`, before it clears the directory. AwaitWorkForExit answers whether none is in hand
// (with a bound of 0: whether the directory can be cleared at once).
bool BeginWork();
void EndWork();
[[nodiscard]] bool AwaitWorkForExit(std::chrono::milliseconds bound);

// Whether err is the refusal to start a program (EINTR) because the process is being interrupted:
// that program never ran, and its failure is not to be told.
bool NotStarted(const Error& err);

// The outcome of an install or a removal is told to the application service once: by the command,
// or by the watcher as cancelled when a signal comes first. Whoever claims it first tells it;
// ClaimOutcome answers false to everyone after; the claimer calls OutcomeReported once it has told
// it. The command's report, once claimed, is waited for by the watcher (at most `bound`) before the
// process ends, so a signal never cuts it off.
bool ClaimOutcome();
void OutcomeReported();
void AwaitOutcome(std::chrono::milliseconds bound);
// Makes the outcome unclaimed again: for a process that runs more than one command's report (the
// tests of the callback itself); the tool's commands tell one outcome each.
void ForgetOutcome();

// BeginWork/EndWork for a scope.
class Work {
  public:
    Work() : begun_(BeginWork()) {}
    ~Work() {
        if (begun_)
            EndWork();
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    bool Begun() const { return begun_; }

  private:
    bool begun_;
};

}  // namespace qor::interrupt
