// What the center serves, as a table a person reads: one row per package file, with the package,
// its version and the dependencies qor-pkg installs first. Shown at start, on SIGHUP and at GET /.
#pragma once

#include <string>
#include <vector>

#include "tools/qor-pkg-center/center/fake_center.h"

namespace qor::center {

// The table: headings, a rule, then the rows by package (in the given order within one). Outside
// text (names, versions, file names) shows its control characters as "?".
std::string ServedTable(const std::vector<test::PublishedPackage>& packages);

}  // namespace qor::center
