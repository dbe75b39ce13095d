// What an application package must hold for qor-pkg to install, list and remove it
// (docs/package-center.md), checked on what the center reads of a package: each finding one line
// that names the breach and what qor-pkg then does. The center serves the package all the same: a
// developer trying one out should see its failure on the device too.
#pragma once

#include <string>
#include <vector>

#include "tools/qor-pkg-center/center/packages.h"

namespace qor::center {

// A Debian package unpacked at tree (dpkg-deb --raw-extract): its application record
// /usr/share/qor-applications/<Package>.json, readable and naming this package and version, and
// the icon the record names, both among its files.
std::vector<std::string> CheckDebianTree(const std::string& tree, const test::ControlFields& control);

// The package file's name, from which qor-pkg install -d takes the package name and version:
// <Package>_<Version>_....
std::vector<std::string> CheckFileName(const std::string& fileName, const test::ControlFields& control);

// The member of a sealed package that qor-pkg installs: the file's name with every ".qor.gpg" taken
// out, and ".deb".
std::string SealedDebName(const std::string& fileName);

// A sealed package's members besides its Debian package: that package named after the file
// (debMember is the one the center read), and the requirements <Package>.json that install -d
// reads, whose minimum platform version goes to minimumPlatform.
std::vector<std::string> CheckSealedMembers(const std::string& fileName, const std::string& debMember,
                                            const test::Members& members, const test::ControlFields& control,
                                            std::string& minimumPlatform);

}  // namespace qor::center
