#include "internal/service/status.h"

#include "internal/pkg/logs/log.h"

namespace qor::service {

const char* const kStatusUsageText =
    "usage: \n"
    " qor-pkg [status]\t\t\tThe current status of the qor-pkg service.\n"
    "\n"
    "optional arguments:\n"
    " -h, help   show this help message\n";

[[nodiscard]] Result<std::string> GetInstallingName(command::Runner& runner) {
    // A fixed line, nothing of the user's in it. In ps -ef's layout the eleventh field is the third
    // word after "sudo": the package of "sudo qor-pkg install <package>".
    return runner.RunCommand(
        "ps -ef | grep qor-pkg | grep install | grep -v grep | grep sudo| awk '{print $11}'");
}

int handleStatus(const Args& args) {
    if (args.size() == 2 && (args[1] == "help" || args[1] == "-h")) {
        logs::Out(kStatusUsageText);
        return 0;
    }
    if (args.size() != 1) {
        logs::Out("qor-pkg [status] : Please enter the correct parameter\n");
        return 0;
    }
    auto names = GetInstallingName(command::SystemRunner());
    if (!names) {
        logs::Println("Failed to get qor-pkg process : ", names.error());
        return 0;
    }
    if (names->empty()) {
        logs::Println("qor-pkg status: preparing");
        return 0;
    }
    logs::Println("qor-pkg status: installing");
    // Any user's process may be listed: its words are shown, never obeyed by the terminal.
    logs::Println("package: " + logs::Printable(*names, true));
    return 0;
}

}  // namespace qor::service
