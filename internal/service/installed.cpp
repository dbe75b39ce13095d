#include "internal/service/installed.h"

#include <algorithm>
#include <vector>

#include "internal/pkg/logs/log.h"
#include "internal/service/list.h"

namespace qor::service {

const char* const kInstalledUsageText =
    "usage: \n"
    " qor-pkg [installed]\tList of installed application from qor or apt.\n"
    "\n"
    "optional arguments:\n"
    " -h, help   show this help message\n";

int handleInstalled(const Args& args) {
    if (args.size() == 1) {
        doFormatPrint(ListInstalledPackages());
    } else if (args.size() == 2 && (args[1] == "help" || args[1] == "-h")) {
        logs::Out(kInstalledUsageText);
    } else {
        logs::Out("qor-pkg [installed] : Please enter the correct parameter\n");
    }
    return 0;
}

void doFormatPrint(std::span<const InstalledPackage> records) {
    if (records.empty())
        return;
    std::vector<const InstalledPackage*> rows;
    rows.reserve(records.size());
    for (const InstalledPackage& r : records)
        rows.push_back(&r);
    // Equal names keep their listing order, so every run prints the same.
    std::sort(rows.begin(), rows.end(), [](const InstalledPackage* a, const InstalledPackage* b) {
        if (int c = a->Package.compare(b->Package); c != 0)
            return c < 0;
        return a < b;
    });
    std::string out;
    AppendPadded(out, "Package", 30);
    out += " Version\n";
    out.append(38, '-');
    out.push_back('\n');
    for (const InstalledPackage* r : rows) {
        AppendPadded(out, r->Package, 30);
        out.push_back(' ');
        logs::AppendPrintable(out, r->Version);
        out.push_back('\n');
    }
    logs::Out(out);
}

}  // namespace qor::service
