/*
 * Runs the installed command: given only the command it prints the installed packages as a Package
 * and Version table; with help or -h it prints the usage text; with anything else it prints a
 * parameter complaint.
 */
#include "internal/service/installed.h"

#include "internal/pkg/logs/log.h"
#include "internal/pkg/table/table.h"

namespace qor::service {

const char* const kInstalledUsageText =
    "usage: \n"
    " qor-pkg [installed]\tList of installed application from qor or apt.\n"
    "\n"
    "optional arguments:\n"
    " -h, help   show this help message\n";

int handleInstalled(const Args& args) {
    if (args.size() == 1) {
        doFormatPrint(records::ListInstalledPackages());
    } else if (args.size() == 2 && (args[1] == "help" || args[1] == "-h")) {
        logs::Out(kInstalledUsageText);
    } else {
        logs::Out("qor-pkg [installed] : Please enter the correct parameter\n");
    }
    // Every case returns 0, including a wrong parameter.
    return 0;
}

void doFormatPrint(std::span<const records::InstalledPackage> records) {
    // With no installed package, nothing at all is printed.
    if (records.empty())
        return;
    static constexpr table::Column kColumns[] = {{"Package", 30}, {"Version", 0}};
    table::Print(kColumns, 38, records, [](const records::InstalledPackage& r) -> table::Row<2> {
        return {r.Package, r.Version};
    });
}

}  // namespace qor::service
