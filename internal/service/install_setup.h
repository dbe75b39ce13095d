// Turning one package file that lies in a work directory into an installed application: the .deb
// goes to dpkg; the .qor.gpg is decrypted, unpacked, version-checked (local files only) and set up
// with its own scripts around dpkg. Afterwards the application record and icon must be in place.
#pragma once

#include <string>

#include "internal/pkg/command/runner.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"

namespace qor::service {

// One package file on its way from the center or the user's disk to dpkg.
struct PackageFile {
    std::string name;      // the package
    std::string version;   // only names the package in the operation log
    std::string workDir;   // root's own work directory that holds the file
    std::string fileName;  // the file's name there
    // A file from the user's disk: its minimum platform version is checked here (the package
    // center has checked a file of its own already).
    bool checkPlatform = false;

    // workDir/fileName.
    std::string Path() const;
    // Path() without every ".qor.gpg" in it: what the decrypted archive (.qor) and the package it
    // holds (.deb) are named after.
    std::string BasePath() const;
};

// A new work directory's path below /temp/qor-pkg (not made yet).
std::string newWorkDirPath();

// Unpacks and sets up the package file with the programs of runner.
[[nodiscard]] Status doInstall(command::Runner& runner, const PackageFile& package);

// Decrypts packagePath into basePath.qor with the package passphrase. The passphrase reaches gpg
// through a pipe, never its command line (which every user can read); a failed decryption leaves
// no output file behind.
[[nodiscard]] Status execGpg(command::Runner& runner, const std::string& basePath,
                             const std::string& packagePath);

// Unpacks basePath.qor (a gzip tar) into workDir.
[[nodiscard]] Status execTar(command::Runner& runner, const std::string& basePath,
                             const std::string& workDir);

// Refuses a platform older than the package's minimum version, then runs executeSh.
[[nodiscard]] Status CheckIsRightVerExec(command::Runner& runner, const model::QorAppPtfInfo& requirements,
                                         const PackageFile& package);

// Dotted versions compared component by component as integers (missing ones count as 0): -1, 0 or 1.
int compareVersion(const std::string& a, const std::string& b);

// pre.sh, dpkg -i <base path>.deb, post.sh, each only if present at its turn. On a failure dpkg's
// record files of the package are removed.
[[nodiscard]] Status executeSh(command::Runner& runner, const PackageFile& package);

// The path of the package's application record, once the record and its icon are in place.
[[nodiscard]] Result<std::string> checkFileComplete(const std::string& name);

// Removes every work directory under /temp/qor-pkg. Before the first download there is no work
// area at all: nothing to remove, and no failure to report. Run on every way out of an install
// (util::ScopeExit).
void cleanWorkArea();

}  // namespace qor::service
