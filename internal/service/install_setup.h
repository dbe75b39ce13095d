// Turning one package file that lies in a work directory into an installed application: the .deb
// goes to dpkg; the .qor.gpg is decrypted, unpacked, version-checked (local files only) and set up
// with its own scripts around dpkg. Afterwards the application record and icon must be in place.
#pragma once

#include <string>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"

namespace qor::service {

// Unpacks and sets up workDir/fileName. serverInstall skips the minimum-version test, which the
// package center has made already; version only names the package in the operation log.
Status doInstall(const std::string& name, const std::string& fileName, const std::string& workDir,
                 const std::string& version, bool serverInstall);

// Decrypts packagePath into basePath.qor with the package passphrase. The passphrase reaches gpg
// through a pipe, never its command line (which every user can read); a failed decryption leaves
// no output file behind.
Status execGpg(const std::string& basePath, const std::string& packagePath);

// Unpacks basePath.qor (a gzip tar) into workDir.
Status execTar(const std::string& basePath, const std::string& workDir);

// Refuses a platform older than the package's minimum version, then runs executeSh.
Status CheckIsRightVerExec(const model::QorAppPtfInfo& requirements, const std::string& name,
                           const std::string& workDir, const std::string& basePath,
                           const std::string& version);

// Dotted versions compared component by component as integers (missing ones count as 0): -1, 0 or 1.
int compareVersion(const std::string& a, const std::string& b);

// pre.sh, dpkg -i basePath.deb, post.sh, each only if present at its turn. On a failure dpkg's
// record files of the package are removed.
Status executeSh(const std::string& name, const std::string& workDir, const std::string& basePath,
                 const std::string& version);

// The path of the package's application record, once the record and its icon are in place.
Result<std::string> checkFileComplete(const std::string& name);

// Removes every work directory under /temp/qor-pkg. Before the first download there is no work
// area at all: nothing to remove, and no failure to report.
void cleanWorkArea();

// Runs cleanWorkArea on every way out of a scope.
struct WorkAreaCleanUp {
    WorkAreaCleanUp() = default;
    WorkAreaCleanUp(const WorkAreaCleanUp&) = delete;
    WorkAreaCleanUp& operator=(const WorkAreaCleanUp&) = delete;
    ~WorkAreaCleanUp() { cleanWorkArea(); }
};

}  // namespace qor::service
