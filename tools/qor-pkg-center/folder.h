// A folder of package files (.deb and .qor.gpg) served as it is: the catalogue entries are made from
// each package's own control fields, so an application developer serves what they have just built
// without writing a catalogue.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/pkg/error/error.h"
#include "tools/qor-pkg-center/center/fake_center.h"

namespace qor::center {

// The names in a directory, those beginning with "." left out, sorted.
std::vector<std::string> ListFiles(const std::string& dir);

// Leaves out every package whose package and version an earlier one has, telling warn which file
// is served instead: the center serves one file per version.
void KeepFirstOfEachVersion(std::vector<test::PublishedPackage>& packages,
                            const std::function<void(const std::string&)>& warn);

// The packages of the folder, every version of each. An entry's name is its package name, its
// description the control file's synopsis, its author the maintainer, its size the file's (MB), its
// time the file's; a sealed package's minimum platform version comes from its requirements member.
// Depends on a package the folder holds become the entry's dependencies, on the newest version held
// that satisfies them; other Depends (the system's packages) are dpkg's business. A dependency the
// folder holds in no satisfying version is told to warn and left out.
// Told to warn too, one line each: a file that cannot be read as a package ("skipped <file>: why"),
// left out; a breach of the application-package contract ("<file>: what"), served all the same; a
// second file of a package and version, left out for the first by name. Only a folder that cannot
// be read, or holds no package file at all, fails.
[[nodiscard]] Result<std::vector<test::PublishedPackage>> ReadFolder(
    const std::string& folder, const std::function<void(const std::string&)>& warn);

}  // namespace qor::center
