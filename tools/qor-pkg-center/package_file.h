// One package file (.deb or .qor.gpg) as the center reads it: the bytes it serves, the control
// fields its catalogue entry is made of, and where it breaks the application-package contract.
#pragma once

#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error/error.h"
#include "tools/qor-pkg-center/center/packages.h"

namespace qor::center {

// A package file by its name: .deb or .qor.gpg.
bool IsPackageFile(std::string_view name);

struct PackageFile {
    std::string fileName;
    std::string content;          // the bytes served, the ones read and checked
    test::ControlFields control;  // of the Debian package (a sealed one's inner package)
    std::string minimumPlatform;  // a sealed package's requirement; empty for a .deb
    time_t mtime = 0;
    std::vector<std::string> warnings;  // breaches of the contract, one line each
};

// Reads dir/name. A failure is why the file cannot be served, in one line that does not repeat
// the file's name.
[[nodiscard]] Result<PackageFile> ReadPackageFile(const std::string& dir, const std::string& name);

}  // namespace qor::center
