#include "internal/service/install_local.h"

#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "internal/pkg/http/callback.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/records/application_json.h"
#include "internal/pkg/util/path.h"
#include "internal/pkg/util/scope.h"
#include "internal/service/operation_log.h"

namespace qor::service {
namespace {

// The screen keeps its fixed texts, which name neither the file nor the rule it broke: the info
// log says why, so an operator can act on it (most often a file not named for its package).
void NoteWhy(const std::string& path, const PackageFile& package, const Error& failure, bool recordCheck) {
    std::string note = "install -d " + logs::Printable(path) + " failed: " + logs::Printable(failure.text);
    if (package.name.empty())
        note += " (the package name is the file name up to its first \"_\", and " +
                logs::Printable(package.fileName) +
                " has none: name the file <package>_<version>_<architecture>.deb, or .qor.gpg)";
    else if (recordCheck)
        note += " (looked for " + logs::Printable(records::ApplicationJsonPath(package.name)) +
                ": the package name is the file name up to its first \"_\")";
    logs::Note(note);
}

// Tells the application service the install failed; an undelivered notice replaces the failure.
Error FailedCallback(const std::string& name, Error failure) {
    if (auto sent = http::DoCallback("install", name, "FAILED", false); !sent) {
        logs::Printf("Callback failed from write status file. err: %s\n ", sent.error());
        return sent.error();
    }
    return failure;
}

// Root runs the package's scripts and dpkg on what lies in the work directory: it is made for
// root alone before anything is copied into it.
[[nodiscard]] Status CopyIntoWorkDir(const std::string& path, const std::string& workDir,
                                     const std::string& fileName) {
    interrupt::Work work;  // the watcher clears the temporary directory after it, never during
    if (!work.Begun())
        return Fail("interrupted");
    if (auto made = file::MakeWorkDir(workDir); !made) {
        logs::Print(made.error());
        return made;
    }
    return file::MoveFile(path, workDir, fileName);
}

}  // namespace

PackageFile LocalPackageFile(const std::string& path) {
    PackageFile package;
    package.fileName = util::GetFileNameByUrl(path);
    package.version = "1.0.0";
    const std::string& fileName = package.fileName;
    if (auto first = fileName.find('_'); first != std::string::npos) {
        package.name = fileName.substr(0, first);
        auto second = fileName.find('_', first + 1);
        package.version =
            fileName.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
    package.workDir = newWorkDirPath();
    package.checkPlatform = true;
    return package;
}

[[nodiscard]] Result<std::string> doInstallLocalFile(command::Runner& runner, const std::string& path,
                                                     const PackageFile& package) {
    // Declared first, so it runs last: after the callback, on every way out.
    util::ScopeExit cleanUp(cleanWorkArea);
    const std::string& name = package.name;
    const std::string& workDir = package.workDir;
    logs::NewPackageLogger(name);
    operationLog().Appendf("request to install %s by local\n", name);

    if (auto st = CopyIntoWorkDir(path, workDir, package.fileName); !st) {
        logs::Print("Move local file to ", workDir, " failed!");
        operationLog().Append("Move local file to " + workDir + "failed!\n");
        NoteWhy(path, package, st.error(), false);
        return std::unexpected(FailedCallback(name, st.error()));
    }
    if (auto st = doInstall(runner, package); !st) {
        operationLog().Appendf("install failed: %s\n", st.error());
        NoteWhy(path, package, st.error(), false);
        return std::unexpected(FailedCallback(name, st.error()));
    }
    auto recordPath = checkFileComplete(name);
    if (!recordPath) {
        NoteWhy(path, package, recordPath.error(), true);
        return std::unexpected(FailedCallback(name, recordPath.error()));
    }
    return recordPath;
}

}  // namespace qor::service
