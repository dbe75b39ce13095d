// Starting programs whose output nobody reads and waiting for them (RunQuiet, RunWithInput), and
// how a program ended. Programs whose output the tool reads run through a keeper (keeper.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/pkg/error/error.h"

namespace qor::command {

// Starts argv[0] (looked up in PATH when it holds no "/") with argv, the tool's environment and
// working directory, standard input from /dev/null unless given, and the signal mask and dispositions back at
// their defaults (the tool blocks signals in its own threads; a child must still die on Ctrl-C).
// stdoutFd / stderrFd / stdinFd become the child's descriptors 1, 2 and 0; -1 means /dev/null. It
// gets no other descriptor.
// The error is the system's when the program cannot be started; once the process is being
// interrupted nothing starts ("Interrupted system call"). Every started child must be waited for.
[[nodiscard]] Result<pid_t> Spawn(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
                                  int stdinFd = -1);

// Waits for the child to end (EINTR retried) and gives its wait status.
[[nodiscard]] Result<int> Wait(pid_t pid);

// Waits for the child that started (Wait) and gives how it ended (StatusError); a failed start
// gives its error.
[[nodiscard]] Status Finish(const Result<pid_t>& started);

// No error for exit status 0; otherwise "exit status N" or "signal: <name>".
[[nodiscard]] Status StatusError(int waitStatus);

// The common name of a signal ("interrupt", "killed", ...), "signal N" for others.
std::string SignalName(int sig);

}  // namespace qor::command
