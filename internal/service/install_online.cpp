#include "internal/service/install_online.h"

#include <unistd.h>

#include <map>
#include <set>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/http/http.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/qorvix/qorvix.h"
#include "internal/pkg/util/eintr.h"
#include "internal/pkg/util/path.h"
#include "internal/pkg/util/scope.h"
#include "internal/service/download_record.h"
#include "internal/service/install_setup.h"
#include "internal/service/operation_log.h"

namespace qor::service {

std::string dependsAnswer;

namespace {

constexpr const char* kDownloadEndpoint = "/api/v1/app/download";
constexpr const char* kVersionNotAvailable = "The app version is not available.";
constexpr const char* kDependenciesFailed = "Failed to retrieving application dependencies";
constexpr const char* kLoopError = "app installation dependent loop is found, fail to install app";

// The packages whose requests are open right now, from the top-level package down to the one being
// requested: meeting one of them again is a true dependency loop.
std::set<std::string> requestedPackages;
// What this run installed of a package: a dependency shared by two packages is installed once,
// as long as the version installed serves the second need too.
struct InstalledHere {
    std::string expectVersion;  // what the request that installed it asked for
    std::string version;
    std::string recordPath;
};
std::map<std::string, InstalledHere> installedPackages;

// Whether the version installed in this run meets a later request: the same version asked again,
// or one the request's comparison accepts.
bool Serves(const InstalledHere& done, const std::string& expectVersion, const std::string& compare) {
    if (expectVersion == done.expectVersion || expectVersion == done.version)
        return true;
    const int c = compareVersion(done.version, expectVersion);
    if (compare == ">=")
        return c >= 0;
    if (compare == ">")
        return c > 0;
    if (compare == "<=")
        return c <= 0;
    if (compare == "<")
        return c < 0;
    if (compare == "=" || compare == "==")
        return c == 0;
    return false;
}

void ShowRequestFailure(const std::string& qorVersion, const Error& err) {
    if (err.text == kVersionNotAvailable) {
        logs::Out(logs::Sprintf("Current Qorvix version: %s\n", qorVersion));
        logs::Out(
            "Current Qorvix is not the minimum installable version, and the application cannot be "
            "installed!\n");
    } else if (err.text.ends_with(kDependenciesFailed)) {
        logs::Out(err.text);
    } else {
        logs::Out(logs::Sprintf("Package dowload failed: %v\n", err));
    }
}

// Asks once per run; true when the user agreed.
bool AgreeToDependencies() {
    logs::Println("Some dependent package will be installed, do you want to continue? [Y/n]");
    if (dependsAnswer.empty())
        dependsAnswer = ReadWord(STDIN_FILENO);
    return dependsAnswer == "Y" || dependsAnswer == "y";
}

// What the catalogue says, when it lists the package; a failure is told as it is met. The one
// read of the catalogue before the center is asked: its origin serves every request after it.
[[nodiscard]] Result<catalogue::Listing> CatalogueListing(const std::string& name) {
    auto listing = catalogue::List(name);
    if (!listing) {
        logs::Print("Failed to get package list file. err:", listing.error());
        return std::unexpected(listing.error());
    }
    if (!listing->listed) {
        logs::Out("Package not exist, please try run qor-pkg update.\n");
        return Fail("Package not exist, please try run qor-pkg update.");
    }
    return listing;
}

// Puts the server's record in place of the catalogue entry with its id.
[[nodiscard]] Status RefreshCatalogue(const catalogue::Listing& cache, const model::AppInfoStruct& info) {
    if (auto st = catalogue::ReplaceEntry(cache, info); !st) {
        logs::Out("Write app list file failed:" + st.error().text + "\n");
        return st;
    }
    return {};
}

// The dependencies the center names for a package, after the user's agreement, depth first.
[[nodiscard]] Status InstallDependencies(command::Runner& runner, const std::string& qorVersion,
                                         const model::AppInfoStruct& info) {
    if (!info.DependsApps || info.DependsApps->empty())
        return {};
    if (!AgreeToDependencies())
        return Fail("User cancel the installation.");
    logs::Println("Install dependent package.");
    for (const model::DependsAppInfo& dep : *info.DependsApps) {
        logs::Printf("Install pakgeName: %s, version: %s, compare: %s \n", logs::Printable(dep.Package),
                     logs::Printable(dep.AppVersion), logs::Printable(dep.Compare));
        QOR_TRY(doRequestInstall(runner, qorVersion, dep.Package, dep.AppVersion, dep.Compare));
    }
    return {};
}

// Downloads the package file the center's answer names into a new work directory and sets it up;
// gives the path of its application record.
[[nodiscard]] Result<std::string> DownloadAndSetUp(command::Runner& runner, const std::string& name,
                                                   const model::AppInfoStruct& info,
                                                   const std::string& origin) {
    const PackageFile package{.name = name,
                              .version = info.AppVersion,
                              .workDir = newWorkDirPath(),
                              .fileName = util::BaseName(info.AppUrl)};
    const std::string& fileName = package.fileName;
    operationLog().Appendf("Start to download %s %s\n", logs::Printable(name),
                           logs::Printable(info.AppVersion));
    // The name comes from the server: it must stay a file inside the work directory.
    Status downloaded;
    if (fileName == "." || fileName == ".." || fileName == "/") {
        downloaded = Fail("the package address names no file: " + info.AppUrl);
    } else {
        downloaded = DownloadPackage(info.AppUrl, package.Path(), name, info.AppVersion, origin);
    }
    if (!downloaded) {
        logs::Print("Download file ", logs::Printable(name), " failed！cause:", downloaded.error());
        operationLog().Appendf("Download file failed: %s\n", downloaded.error());
        return std::unexpected(downloaded.error());
    }
    operationLog().Appendf("Download file success: %s\n", logs::Printable(fileName));

    if (auto st = doInstall(runner, package); !st) {
        operationLog().Appendf("Install failed: %s\n", st.error());
        return std::unexpected(st.error());
    }
    auto recordPath = checkFileComplete(name);
    if (!recordPath) {
        logs::Print("Check file complete failed！cause:", recordPath.error());
        return std::unexpected(recordPath.error());
    }
    operationLog().Appendf("Install package success: %s\n", logs::Printable(name));
    return recordPath;
}

[[nodiscard]] Result<std::string> RequestInstall(command::Runner& runner, const std::string& qorVersion,
                                                 const std::string& name, const std::string& expectVersion,
                                                 std::string& version) {
    QOR_TRY_ASSIGN(auto cache, CatalogueListing(name));
    // The catalogue's origin is the center's text like any other field.
    const std::string origin = logs::Printable(cache.origin);
    logs::Print("Check app package list info from qor source: ", origin);
    operationLog().Appendf("From qor source: %s \n", origin);

    model::QorPkgRequest request;
    request.CurrentQorVersion = qorVersion;
    request.PackageName = name;
    request.ExpectVersion = expectVersion;
    request.Platform = qorvix::GetPlatformVer();
    auto answer = http::SendPostReqeust(request, cache.origin + kDownloadEndpoint);
    if (!answer) {
        ShowRequestFailure(qorVersion, answer.error());
        return std::unexpected(answer.error());
    }
    auto info = model::DecodeAs<model::AppInfoStruct>(answer->Data);
    if (!info) {
        logs::Out("Unmarshal app info failed:" + info.error().text + "\n");
        return std::unexpected(info.error());
    }
    QOR_TRY(RefreshCatalogue(cache, *info));
    version = info->AppVersion;

    QOR_TRY(InstallDependencies(runner, qorVersion, *info));
    return DownloadAndSetUp(runner, name, *info, cache.origin);
}

}  // namespace

std::string ReadWord(int fd) {
    std::string word;
    char c = 0;
    while (true) {
        ssize_t n = util::RetryOnEintr([&] { return ::read(fd, &c, 1); });
        if (n <= 0)
            return word;
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (!blank) {
            word.push_back(c);
        } else if (!word.empty()) {
            return word;
        }
    }
}

[[nodiscard]] Result<std::string> doRequestInstall(command::Runner& runner, const std::string& qorVersion,
                                                   const std::string& name, const std::string& expectVersion,
                                                   const std::string& compare) {
    // A dependency's name and version are the center's: shown as text.
    logs::Printf(
        "Start to request install package, qorvix version: %s, package name: %s, expect version: %s\n",
        qorVersion, logs::Printable(name), logs::Printable(expectVersion));
    const auto done = installedPackages.find(name);
    if (done != installedPackages.end() && Serves(done->second, expectVersion, compare)) {
        logs::Printf("Package %s is already installed in this run, skip it.\n", logs::Printable(name));
        return done->second.recordPath;
    }
    // A true loop, or a second need for a package this run installed in a version that does not
    // serve it: either way the name is asked for twice.
    if (done != installedPackages.end() || requestedPackages.contains(name)) {
        logs::Print("App installation dependent loop is found, fail to install app.");
        return Fail(kLoopError);
    }
    requestedPackages.insert(name);
    util::ScopeExit closeRequest([&name] { requestedPackages.erase(name); });
    // Every way out from here removes the work directories, whatever step it failed at.
    util::ScopeExit cleanUp(cleanWorkArea);
    std::string version;
    auto recordPath = RequestInstall(runner, qorVersion, name, expectVersion, version);
    if (recordPath)
        installedPackages[name] = {expectVersion, version, *recordPath};
    return recordPath;
}

}  // namespace qor::service
