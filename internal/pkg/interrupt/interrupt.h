// Whether the process is being interrupted: a termination signal has come (taken by the watcher or
// still pending). Once it has, the watcher alone decides how the command ends.
#pragma once

#include <signal.h>

namespace qor::interrupt {

// The termination signals the watcher takes.
inline constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// Called by the watcher when it has taken a signal.
void MarkTaken();

// True once a termination signal has come, whether or not the watcher has woken to take it yet.
bool SignalCame();

}  // namespace qor::interrupt
