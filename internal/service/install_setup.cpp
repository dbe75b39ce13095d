#include "internal/service/install_setup.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/qorvix/qorvix.h"
#include "internal/pkg/records/application_json.h"
#include "internal/pkg/settings/settings.h"
#include "internal/pkg/util/path.h"
#include "internal/pkg/util/uuid.h"
#include "internal/service/operation_log.h"

namespace qor::service {
namespace {

constexpr std::string_view kDebSuffix = ".deb";
constexpr std::string_view kQorGpgSuffix = ".qor.gpg";

std::string WithoutEvery(std::string text, std::string_view part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
    return text;
}

[[nodiscard]] Status Decrypt(command::Runner& runner, const std::string& output,
                             const std::string& packagePath) {
    // gpg insists on a home of its own; a fresh private one beside the package keeps it away from
    // root's keyrings and leaves nothing behind once the work directory goes.
    interrupt::Work work;  // its home is made and removed as work in hand
    if (!work.Begun())
        return SysFail("exec", "gpg", EINTR);
    QOR_TRY_ASSIGN(auto home, file::TempDir::Make(util::DirName(packagePath) + "/.gnupg-XXXXXX"));

    // --no-autostart: decryption needs no agent, and one started here would outlive the tool.
    return runner.RunWithInput(
        {"gpg", "--batch", "--no-autostart", "--pinentry-mode", "loopback", "--homedir", home.path(),
         "--passphrase-fd", "0", "--yes", "-o", output, "--decrypt", packagePath},
        std::string(settings::kPackagePassphrase) + "\n");
}

// A component of a dotted version as a number: not a number counts as 0, one too large for 64
// bits as the largest (or smallest) value.
int64_t VersionNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    (void)end;
    const bool tooLarge = ec == std::errc::result_out_of_range;
    if (negative) {
        if (tooLarge || magnitude > kMax)
            return std::numeric_limits<int64_t>::min();
        return -static_cast<int64_t>(magnitude);
    }
    if (tooLarge || magnitude > kMax)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(magnitude);
}

std::vector<std::string_view> SplitDots(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

// An interrupt that came first kept the program from starting: the step says so, and tells no
// failure of a program that never ran. True when it was so.
bool SaidNotStarted(const Error& err, std::string_view program) {
    if (!interrupt::NotStarted(err))
        return false;
    logs::Println(std::string(program) + " was not started: the install was interrupted.");
    return true;
}

}  // namespace

std::string PackageFile::Path() const {
    return workDir + "/" + fileName;
}

std::string PackageFile::BasePath() const {
    return WithoutEvery(Path(), kQorGpgSuffix);
}

std::string newWorkDirPath() {
    return paths::Get().workDirPrefix + util::NewUuid();
}

[[nodiscard]] Status doInstall(command::Runner& runner, const PackageFile& package) {
    const std::string& name = package.name;
    operationLog().Appendf("Start to install %s %s\n", name, package.version);

    if (package.fileName.ends_with(kDebSuffix))
        return runner.Execute({"dpkg", "-i", package.Path()});

    if (package.fileName.ends_with(kQorGpgSuffix)) {
        const std::string basePath = package.BasePath();
        QOR_TRY(execGpg(runner, basePath, package.Path()));
        QOR_TRY(execTar(runner, basePath, package.workDir));
        if (!package.checkPlatform)
            return executeSh(runner, package);

        const std::string requirementsPath = package.workDir + "/" + name + ".json";
        auto requirements = qorvix::GetQorAppPtfInfo(requirementsPath);
        if (!requirements) {
            logs::Print("Read ", requirementsPath, " failed! err: ", requirements.error());
            return std::unexpected(requirements.error());
        }
        logs::Printf("Qorvix minimum supported version is: %s\n",
                     logs::Printable(requirements->MinQorvixVersion));
        return CheckIsRightVerExec(runner, *requirements, package);
    }

    logs::Print("Invalid package file format.");
    return Fail("Invalid package file format.");
}

[[nodiscard]] Status execGpg(command::Runner& runner, const std::string& basePath,
                             const std::string& packagePath) {
    const std::string output = basePath + ".qor";
    if (auto st = Decrypt(runner, output, packagePath); !st) {
        // gpg writes what it has decrypted before it finds the input damaged: never keep that.
        ::unlink(output.c_str());
        if (!SaidNotStarted(st.error(), "gpg"))
            logs::Printf("Execute gpg command failed. err: %s\n", st.error());
        return st;
    }
    logs::Print("Execute gpg command successfully!");
    return {};
}

[[nodiscard]] Status execTar(command::Runner& runner, const std::string& basePath,
                             const std::string& workDir) {
    // --no-overwrite-dir: an archive's own "." must not open the work directory (root's alone, 0700)
    // to others while root runs what lies in it.
    if (auto st = runner.RunQuiet({"tar", "zxvfp", basePath + ".qor", "-C", workDir, "--no-overwrite-dir"});
        !st) {
        if (!SaidNotStarted(st.error(), "tar"))
            logs::Printf("Execute tar command failed. err：%s\n", st.error());
        return st;
    }
    logs::Print("Execute tar command successfully!");
    return {};
}

[[nodiscard]] Status CheckIsRightVerExec(command::Runner& runner, const model::QorAppPtfInfo& requirements,
                                         const PackageFile& package) {
    if (compareVersion(qorvix::GetQorVersion(), requirements.MinQorvixVersion) >= 0)
        return executeSh(runner, package);
    constexpr const char* kTooOld =
        "Current Qorvix is not the minimum installable version, and the application cannot be installed!";
    logs::Print(kTooOld);
    return Fail(kTooOld);
}

int compareVersion(const std::string& a, const std::string& b) {
    const auto left = SplitDots(a), right = SplitDots(b);
    for (size_t i = 0; i < left.size() || i < right.size(); ++i) {
        int64_t x = i < left.size() ? VersionNumber(left[i]) : 0;
        int64_t y = i < right.size() ? VersionNumber(right[i]) : 0;
        if (x < y)
            return -1;
        if (x > y)
            return 1;
    }
    return 0;
}

[[nodiscard]] Status executeSh(command::Runner& runner, const PackageFile& package) {
    const std::string basePath = package.BasePath();
    // Each script is looked for just before its turn: the package may bring post.sh itself.
    auto script = [&](const std::string& name) -> Status {
        const std::string path = package.workDir + "/" + name;
        if (!file::Exists(path))
            return {};
        Status st = runner.Execute({"bash", path});
        if (!st)
            (void)SaidNotStarted(st.error(), name);
        return st;
    };
    auto run = [&]() -> Status {
        QOR_TRY(script("pre.sh"));
        if (auto st = runner.Execute({"dpkg", "-i", basePath + ".deb"}); !st) {
            if (!SaidNotStarted(st.error(), "dpkg -i"))
                logs::Print("Execute dpkg -i ", basePath, ".deb failed！err: ", st.error());
            return st;
        }
        return script("post.sh");
    };
    Status st = run();
    if (!st) {
        file::RemoveChildFileFromDir(paths::Get().dpkgInfoDir, package.name);
        if (!interrupt::NotStarted(st.error()))
            logs::Print("Failed to execute shell script within package. err:", st.error());
    }
    return st;
}

[[nodiscard]] Result<std::string> checkFileComplete(const std::string& name) {
    const std::string recordPath = records::ApplicationJsonPath(name);
    if (recordPath.empty() || !file::Exists(recordPath)) {
        operationLog().Appendf("Package %s is not complete, please check the package json file!\n", name);
        return Fail("The package json file is not exist");
    }
    auto record = records::readApplicationJsonFile(recordPath);
    if (!record) {
        operationLog().Appendf("Read package json failed: %s\n", record.error());
        return std::unexpected(record.error());
    }
    // Only whether the icon is there: an empty name is the directory itself, and a name leading
    // elsewhere is looked up where it leads (removal decides on its own what it may delete).
    const std::string iconPath = util::JoinPath(paths::Get().applicationsDir, record->Icon);
    if (!file::Exists(iconPath)) {
        operationLog().Appendf("Package %s is not complete, please check the package icon file!\n", name);
        return Fail("The package icon file is not exist");
    }
    return recordPath;
}

void cleanWorkArea() {
    // Another user's directory in its place holds nothing of the tool's.
    if (file::Exists(paths::Get().tempDir) && !file::TempDirIsSomeoneElses())
        file::RemoveChildFileWithoutDir(paths::Get().tempDir);
}

}  // namespace qor::service
