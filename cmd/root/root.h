// Start-up and dispatch of one command.
#pragma once

#include "internal/service/args.h"

namespace qor::root {

// Prepares the tool's state, starts the interrupt watcher and runs the command; returns the exit status.
int Execute(int argc, char** argv);

// Calls exactly one handler, chosen by the first word, with the whole argument list.
int SwitchCommand(const service::Args& args);

// Takes SIGHUP, SIGINT, SIGTERM and SIGQUIT away from every thread and starts the watcher that
// turns the first of them into an orderly exit. Runs before any other thread starts.
void DoSignOut(const service::Args& args);

// The orderly exit: clears the work entries this process owns and ends with status 0.
[[noreturn]] void ExitFunc();

}  // namespace qor::root
