/*
 * System hands each Runner call to the free function of the same name in out.h or run.h, adding
 * nothing of its own. SystemRunner gives the single System that every caller shares.
 */
#include "internal/pkg/command/runner.h"

#include "internal/pkg/command/out.h"
#include "internal/pkg/command/run.h"

namespace qor::command {
namespace {

class System final : public Runner {
  public:
    Status Execute(const std::vector<std::string>& argv) override { return command::Execute(argv); }
    [[nodiscard]] Status RunQuiet(const std::vector<std::string>& argv) override {
        return command::RunQuiet(argv);
    }
    [[nodiscard]] Status RunWithInput(const std::vector<std::string>& argv, std::string_view input) override {
        return command::RunWithInput(argv, input);
    }
    [[nodiscard]] Result<std::string> RunCommand(const std::string& commandLine) override {
        return command::RunCommand(commandLine);
    }
};

}  // namespace

// The static is made once, on the first call, even if several threads call at once; later calls
// return the same object.
Runner& SystemRunner() {
    static System* runner = new System;  // never destroyed: a thread may still run a program at exit
    return *runner;
}

}  // namespace qor::command
