#include "internal/service/install_online.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "internal/pkg/file/file.h"
#include "internal/pkg/http/http.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/qorvix/qorvix.h"
#include "internal/pkg/util/uuid.h"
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

struct OpenRequest {
    const std::string& name;
    explicit OpenRequest(const std::string& n) : name(n) { requestedPackages.insert(name); }
    ~OpenRequest() { requestedPackages.erase(name); }
};

// The last element of a download address, as a file-path base name.
std::string BaseName(std::string_view url) {
    if (url.empty())
        return ".";
    while (url.size() > 1 && url.back() == '/')
        url.remove_suffix(1);
    if (url == "/")
        return "/";
    return std::string(url.substr(url.find_last_of('/') + 1));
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

// Puts the server's record in place of the catalogue entry with its id. The file is replaced
// whole (temporary file, flush, rename): a crash or a concurrent reader never meets half a
// catalogue.
Status RefreshCatalogue(model::CacheFileStruct& catalogue, const model::AppInfoStruct& info) {
    if (!catalogue.Apps)
        return {};
    for (model::AppInfoStruct& entry : *catalogue.Apps) {
        if (entry.Id != info.Id)
            continue;
        entry = info;
        entry.AppUrl.clear();
        mode_t mode = 0777;
        if (struct stat st{}; ::stat(paths::Get().appCenterJson.c_str(), &st) == 0)
            mode = st.st_mode & 07777;
        if (auto st =
                file::WriteFileAtomic(paths::Get().appCenterJson, model::Encode(catalogue) + "\n", mode);
            !st) {
            logs::Out("Write app list file failed:" + st.error().text + "\n");
            return st;
        }
        return {};
    }
    return {};
}

// Asks once per run; true when the user agreed.
bool AgreeToDependencies() {
    logs::Println("Some dependent package will be installed, do you want to continue? [Y/n]");
    if (dependsAnswer.empty())
        dependsAnswer = ReadWord(STDIN_FILENO);
    return dependsAnswer == "Y" || dependsAnswer == "y";
}

Result<std::string> RequestInstall(const std::string& qorVersion, const std::string& name,
                                   const std::string& expectVersion, std::string& version) {
    auto catalogue = qorvix::GetAppCenterJson();
    if (!catalogue) {
        logs::Print("Failed to get package list file. err:", catalogue.error());
        return std::unexpected(catalogue.error());
    }
    bool listed = false;
    for (const auto& app : catalogue->Apps.value_or(std::vector<model::AppInfoStruct>{}))
        listed = listed || app.Package == name;
    if (!listed) {
        logs::Out("Package not exist, please try run qor-pkg update.\n");
        return Fail("Package not exist, please try run qor-pkg update.");
    }

    logs::Print("Check app package list info from qor source: ", catalogue->Origin);
    operationLog().Appendf("From qor source: %s \n", catalogue->Origin);

    model::QorPkgRequest request;
    request.CurrentQorVersion = qorVersion;
    request.PackageName = name;
    request.ExpectVersion = expectVersion;
    request.Platform = qorvix::GetPlatformVer();
    auto answer = http::SendPostReqeust(request, catalogue->Origin + kDownloadEndpoint);
    if (!answer) {
        ShowRequestFailure(qorVersion, answer.error());
        return std::unexpected(answer.error());
    }
    auto info = model::DecodeAs<model::AppInfoStruct>(answer->Data);
    if (!info) {
        logs::Out("Unmarshal app info failed:" + info.error().text + "\n");
        return std::unexpected(info.error());
    }
    QOR_TRY(RefreshCatalogue(*catalogue, *info));
    version = info->AppVersion;

    if (info->DependsApps && !info->DependsApps->empty()) {
        if (!AgreeToDependencies())
            return Fail("User cancel the installation.");
        logs::Println("Install dependent package.");
        for (const model::DependsAppInfo& dep : *info->DependsApps) {
            logs::Printf("Install pakgeName: %s, version: %s, compare: %s \n", dep.Package, dep.AppVersion,
                         dep.Compare);
            QOR_TRY(doRequestInstall(qorVersion, dep.Package, dep.AppVersion, dep.Compare));
        }
    }

    const std::string fileName = BaseName(info->AppUrl);
    const std::string workDir = paths::Get().tempDir + "/sys-" + util::NewUuid();
    operationLog().Appendf("Start to download %s %s\n", name, info->AppVersion);
    // The name comes from the server: it must stay a file inside the work directory.
    Status downloaded;
    if (fileName == "." || fileName == ".." || fileName == "/") {
        downloaded = Fail("the package address names no file: " + info->AppUrl);
    } else {
        downloaded = DownloadPackage(info->AppUrl, workDir + "/" + fileName, name, info->AppVersion,
                                     catalogue->Origin);
    }
    if (!downloaded) {
        logs::Print("Download file ", name, " failed！cause:", downloaded.error());
        operationLog().Appendf("Download file failed: %s\n", downloaded.error());
        return std::unexpected(downloaded.error());
    }
    operationLog().Appendf("Download file success: %s\n", fileName);

    if (auto st = doInstall(name, fileName, workDir, info->AppVersion, true); !st) {
        operationLog().Appendf("Install failed: %s\n", st.error());
        return std::unexpected(st.error());
    }
    auto recordPath = checkFileComplete(name);
    if (!recordPath) {
        logs::Print("Check file complete failed！cause:", recordPath.error());
        return std::unexpected(recordPath.error());
    }
    operationLog().Appendf("Install package success: %s\n", name);
    return recordPath;
}

}  // namespace

std::string ReadWord(int fd) {
    std::string word;
    char c = 0;
    while (true) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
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

Result<std::string> doRequestInstall(const std::string& qorVersion, const std::string& name,
                                     const std::string& expectVersion, const std::string& compare) {
    logs::Printf(
        "Start to request install package, qorvix version: %s, package name: %s, expect version: %s\n",
        qorVersion, name, expectVersion);
    const auto done = installedPackages.find(name);
    if (done != installedPackages.end() && Serves(done->second, expectVersion, compare)) {
        logs::Printf("Package %s is already installed in this run, skip it.\n", name);
        return done->second.recordPath;
    }
    // A true loop, or a second need for a package this run installed in a version that does not
    // serve it: either way the name is asked for twice.
    if (done != installedPackages.end() || requestedPackages.contains(name)) {
        logs::Print("App installation dependent loop is found, fail to install app.");
        return Fail(kLoopError);
    }
    OpenRequest open(name);
    // Every way out from here removes the work directories, whatever step it failed at.
    WorkAreaCleanUp cleanUp;
    std::string version;
    auto recordPath = RequestInstall(qorVersion, name, expectVersion, version);
    if (recordPath)
        installedPackages[name] = {expectVersion, version, *recordPath};
    return recordPath;
}

}  // namespace qor::service
