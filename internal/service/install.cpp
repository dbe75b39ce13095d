/*
 * Runs the install command: handleInstall turns the words after "install" into an InstallForm,
 * clears the shared showProgress flag when asked, and sends the form to one of three install paths
 * over the system runner. The two server paths open a per-package logger, note the request in the
 * operation log, and hand doRequestInstall's result to FinishOnlineInstall, which tells the
 * application service SUCCESS or FAILED through http::DoCallback. The local path sends only the
 * SUCCESS callback itself. A zero status from any path goes on to writeInstallLog; any other ends
 * the command at once.
 */
#include "internal/service/install.h"

#include <string_view>

#include "internal/pkg/command/runner.h"
#include "internal/pkg/http/callback.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/qorvix/qorvix.h"
#include "internal/service/download_record.h"
#include "internal/service/install_local.h"
#include "internal/service/install_online.h"
#include "internal/service/operation_log.h"

namespace qor::service {

const char* const kInstallUsage =
    "usage: \n"
    " qor-pkg [install|-i] <packagename> \t\t\tInstall packages from remote.\n"
    " qor-pkg [install|-i] -d /path/<packagename> \t\tInstall packages from local.\n"
    " qor-pkg [install|-i] <packagename> -v <version> \tInstall packages from specified version.\n"
    " qor-pkg [install|-i] <packagename> -r <qorsource> \tInstall packages from specified qor source.\n"
    "\n"
    "positional arguments:\n"
    " packagename \tpackages name\n"
    " version \tpackage version\n"
    " qorsource \tqor source\n"
    "\n"
    "optional arguments:\n"
    " -h, help   \tshow this help message.\n"
    " -d     \tInstall packages from local.\n"
    " -v \t\tInstall packages from specified version.\n"
    " -r \t\tInstall packages from specified qor source.\n";

namespace {

constexpr const char* kShortParameter = "qor-pkg [install|-i] : Please enter the correct parameter\n";
constexpr const char* kLongParameter =
    "qor-pkg [install|-i] <packageName> : Please enter the correct parameter\n";
constexpr std::string_view kWithoutProgress = "--without-progress";

// The status of an install that failed and whose failure was reported; unlike 0, it keeps
// handleInstall from writing the install log.
constexpr int kEndWithFailure = 1;

// What the words after "install" ask for.
struct InstallForm {
    // kMalformed covers two to five words that match no form, kTooManyOrFew every other count;
    // handleInstall answers the first with status 0 and the second with 1.
    enum Kind { kHelp, kLatest, kVersion, kLocal, kMalformed, kTooManyOrFew } kind;
    std::string target;   // the package name, or the local file's path
    std::string version;  // with kVersion
    bool withoutProgress = false;
};

// Chooses by word count first, then by position, with args[0] the command word. Example: "install
// vim -v 1.2 --without-progress" has five words, args[2] is "-v" and args[4] the flag, giving
// kVersion for vim at 1.2 with withoutProgress set.
InstallForm ParseInstallForm(const Args& args) {
    using F = InstallForm;
    switch (args.size()) {
        case 2:
            if (args[1] == "help" || args[1] == "-h")
                return {F::kHelp};
            return {F::kLatest, args[1]};
        case 3:
            if (args[1] == "-d")
                return {F::kLocal, args[2]};
            if (args[2] == kWithoutProgress)
                return {F::kLatest, args[1], "", true};
            return {F::kMalformed};
        case 4:
            if (args[2] == "-v")
                return {F::kVersion, args[1], args[3]};
            // With four words, "-d" counts only with the flag last: "-d path word" is malformed.
            if (args[3] == kWithoutProgress && args[1] == "-d")
                return {F::kLocal, args[2], "", true};
            // Also "<name> <word> --without-progress": as malformed as any other.
            return {F::kMalformed};
        case 5:
            if (args[2] == "-v" && args[4] == kWithoutProgress)
                return {F::kVersion, args[1], args[3], true};
            return {F::kMalformed};
        default:
            return {F::kTooManyOrFew};
    }
}

// The end of a server install: the application service hears the outcome, which decides the status.
int FinishOnlineInstall(const std::string& name, const Result<std::string>& recordPath) {
    dependsAnswer.clear();
    // With no record path the FAILED callback goes out and the status is kEndWithFailure; should
    // that callback not be sent, the status is 0 and the command goes on to the install log.
    if (!recordPath) {
        if (auto sent = http::DoCallback("install", name, "FAILED", false); !sent) {
            logs::Printf("Callback failed from write status file. err: %s\n ", sent.error());
            return 0;
        }
        return kEndWithFailure;
    }
    // The record path rides along with SUCCESS; a callback that is not sent is only logged and the
    // status stays 0.
    if (auto sent = http::DoCallback("install", name, "SUCCESS", true, *recordPath); !sent)
        logs::Printf("Callback failed from install finish. err: %s\n", sent.error());
    return 0;
}

}  // namespace

int doInstallOnlinePackage(command::Runner& runner, const std::string& name) {
    logs::Printf("Start to install online package, package name: %s\n", name);
    logs::NewPackageLogger(name);
    const std::string qorVersion = qorvix::GetQorVersion();
    operationLog().Appendf("request to install %s by online, qorvix version: %s\n", name, qorVersion);
    // The latest version is asked for with an empty version string, where the version path passes
    // the one requested.
    return FinishOnlineInstall(name, doRequestInstall(runner, qorVersion, name, ""));
}

int doInstallOnlinePackageVersion(command::Runner& runner, const std::string& name,
                                  const std::string& version) {
    logs::NewPackageLogger(name);
    const std::string qorVersion = qorvix::GetQorVersion();
    operationLog().Appendf("Request to install %s by online, qorvix version: %s, packageVersion: %s\n", name,
                           qorVersion, version);
    return FinishOnlineInstall(name, doRequestInstall(runner, qorVersion, name, version));
}

int doInstallLocalPackage(command::Runner& runner, const std::string& path) {
    // The package's name comes from the file itself, before the install, for the operation log and
    // the callback.
    const PackageFile package = LocalPackageFile(path);
    auto recordPath = doInstallLocalFile(runner, path, package);
    if (!recordPath)
        return kEndWithFailure;  // the step has sent the FAILED callback and cleaned up
    operationLog().Appendf("install package success: %s\n", package.name);
    if (auto sent = http::DoCallback("install", package.name, "SUCCESS", true, *recordPath); !sent)
        logs::Printf("Callback failed from install finish. err: %s\n", sent.error());
    return 0;
}

int handleInstall(const Args& args) {
    const InstallForm form = ParseInstallForm(args);
    switch (form.kind) {
        case InstallForm::kHelp:
            logs::Out(kInstallUsage);
            return 0;
        case InstallForm::kMalformed:
            logs::Out(kShortParameter);
            return 0;
        case InstallForm::kTooManyOrFew:
            logs::Out(kLongParameter);
            return 1;
        default:
            break;
    }
    // Must be set before any download starts: the bar needs a terminal's width, and without one a
    // package download stops.
    if (form.withoutProgress)
        showProgress = false;
    command::Runner& runner = command::SystemRunner();
    int status = 0;
    if (form.kind == InstallForm::kLocal) {
        status = doInstallLocalPackage(runner, form.target);
    } else if (form.kind == InstallForm::kVersion) {
        status = doInstallOnlinePackageVersion(runner, form.target, form.version);
    } else {
        status = doInstallOnlinePackage(runner, form.target);
    }
    if (status != 0)
        return status;  // the failure was reported to the application service: no summary
    (void)writeInstallLog();
    return 0;
}

}  // namespace qor::service
