// The programs the commands run, behind one face: command code receives a Runner, the tool hands
// it the one that starts real programs, and a test can hand it one that only records what it was
// asked to run. Every program is given as argv (no shell), save RunCommand's fixed shell lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error/error.h"

namespace qor::command {

class Runner {
  public:
    virtual ~Runner() = default;

    // As command::Execute: the output goes to the shell log and through the logger.
    [[nodiscard]] virtual Status Execute(const std::vector<std::string>& argv) = 0;
    // As command::RunQuiet: the output is discarded.
    [[nodiscard]] virtual Status RunQuiet(const std::vector<std::string>& argv) = 0;
    // As command::RunWithInput: input is the standard input, the output is discarded.
    [[nodiscard]] virtual Status RunWithInput(const std::vector<std::string>& argv,
                                              std::string_view input) = 0;
    // As command::RunCommand: a shell line's standard output, trimmed.
    [[nodiscard]] virtual Result<std::string> RunCommand(const std::string& commandLine) = 0;
};

// The runner that starts real programs with the functions named above.
Runner& SystemRunner();

}  // namespace qor::command
