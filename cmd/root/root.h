// Start-up and dispatch of one command.
#pragma once

#include "internal/service/args.h"

namespace qor::root {

// Prepares the tool's state, starts the interrupt watcher and runs the command; returns the exit status.
int Execute(int argc, char** argv);

// Calls exactly one handler, chosen by the first word, with the whole argument list.
int SwitchCommand(const service::Args& args);

}  // namespace qor::root
