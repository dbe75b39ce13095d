#include "internal/service/install_local.h"

#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "internal/pkg/http/callback.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/util/uuid.h"
#include "internal/service/install_setup.h"
#include "internal/service/operation_log.h"

namespace qor::service {
namespace {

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
Status CopyIntoWorkDir(const std::string& path, const std::string& workDir, const std::string& fileName) {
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

Result<std::string> doInstallLocalFile(const std::string& name, const std::string& path,
                                       const std::string& fileName, const std::string& version) {
    // Declared first, so it runs last: after the callback, on every way out.
    WorkAreaCleanUp cleanUp;
    logs::NewPackageLogger(name);
    const std::string workDir = paths::Get().tempDir + "/sys-" + util::NewUuid();
    operationLog().Appendf("request to install %s by local\n", name);

    if (auto st = CopyIntoWorkDir(path, workDir, fileName); !st) {
        logs::Print("Move local file to ", workDir, " failed!");
        operationLog().Append("Move local file to " + workDir + "failed!\n");
        return std::unexpected(FailedCallback(name, st.error()));
    }
    if (auto st = doInstall(name, fileName, workDir, version, false); !st) {
        operationLog().Appendf("install failed: %s\n", st.error());
        return std::unexpected(FailedCallback(name, st.error()));
    }
    auto recordPath = checkFileComplete(name);
    if (!recordPath)
        return std::unexpected(FailedCallback(name, recordPath.error()));
    return recordPath;
}

}  // namespace qor::service
