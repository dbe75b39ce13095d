#include "internal/service/remove.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "internal/pkg/dpkg/database.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "internal/pkg/http/callback.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/records/application_json.h"
#include "internal/pkg/util/commons.h"
#include "internal/pkg/util/path.h"

namespace qor::service {
namespace {

constexpr const char* kUsage =
    "usage: \n qor-pkg [remove|-r] <packagename>\tRemove installed packages.\n\npositional arguments:\n "
    "packagename  packages name\n\noptional arguments:\n -h, help   show this help message\n";
constexpr const char* kMissingName =
    "qor-pkg [remove|-r] <packageName> : missing operation keyword and operation object!\n";
constexpr const char* kWrongParameter =
    "qor-pkg [remove|-r] <packageName> : Please enter the correct parameter\n";
constexpr const char* kProtected = "The package cannot be deleted！";
constexpr const char* kNotInstalled = "The package is not installed！";

// The tool's own package: removing it would take the way to install anything with it.
constexpr const char* kProtectedName = "qor";

// The path with symbolic links resolved; empty when it cannot be resolved.
std::string Resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    return real ? std::string(real.get()) : std::string();
}

// An icon path the record names is already known to lie inside the applications directory by its
// text; a symbolic link among its parents could still lead elsewhere, so the parent is resolved.
bool IconParentInside(const std::string& icon) {
    const std::string apps = Resolved(paths::Get().applicationsDir);
    const std::string parent = Resolved(util::DirName(icon));
    return !apps.empty() && !parent.empty() && (parent == apps || parent.starts_with(apps + "/"));
}

// The record goes first, then its icon; neither failure undoes a removal dpkg has already done.
void RemoveRecordAndIcon(const std::string& recordPath, const records::ApplicationJson& record) {
    (void)::unlink(recordPath.c_str());
    const std::string icon = records::ApplicationIconPath(record);
    if (icon.empty() || !IconParentInside(icon))
        return;
    (void)file::RemoveAll(icon);
}

// dpkg's database entries of the package name (with or without ":<architecture>"), or an error.
Result<std::vector<dpkg::Entry>> Entries(const std::string& name) {
    return dpkg::PackageEntries(util::DirName(paths::Get().dpkgInfoDir), name.substr(0, name.find(':')));
}

// dpkg marks a package for purging before it learns that it may not go (another package depends
// on it, its prerm refuses): the selection it had goes back, or the next dselect-upgrade would
// purge it, and what depends on it, after all. What dpkg did take away stays away.
void RestoreSelections(command::Runner& runner, const std::string& name,
                       const std::vector<dpkg::Entry>& before) {
    auto after = Entries(name);
    if (!after) {
        logs::Note("dpkg's selection of " + name +
                   " is not checked after the refused purge: " + after.error().text);
        return;
    }
    std::string input, shown;
    for (const dpkg::Entry& now : *after) {
        if (now.want != "purge" || now.state == "not-installed" || now.state == "config-files")
            continue;
        for (const dpkg::Entry& was : before) {
            if (was.arch != now.arch ||
                (was.want != "install" && was.want != "hold" && was.want != "deinstall"))
                continue;
            const std::string line =
                name.substr(0, name.find(':')) + (was.arch.empty() ? "" : ":" + was.arch) + " " + was.want;
            input += line + "\n";
            shown += (shown.empty() ? "" : ", ") + line;
        }
    }
    if (input.empty())
        return;
    if (Status put = runner.RunWithInput({"dpkg", "--set-selections"}, input); !put)
        logs::Note("dpkg's selection of " + name +
                   " stays at purge after the refused purge: dpkg --set-selections: " + put.error().text);
    else
        logs::Note("dpkg refused to purge " + name + ": its selection is put back (" + shown + ")");
}

}  // namespace

[[nodiscard]] Status handleDpkg(command::Runner& runner, const std::string& name) {
    // The name comes from a record anyone's package may have written: it reaches the programs only
    // when it cannot be taken for one of their options.
    if (!util::ValidPackageName(name)) {
        const std::string refused = logs::Sprintf(
            "The package name %s is not valid: it must begin with a letter or digit and hold only letters, "
            "digits and \"+-.:_\"",
            logs::Quote(name));
        logs::Println(refused);
        return Fail(refused);
    }
    // Both programs report through the shell log in the work directory, which a machine that has
    // not installed anything since /temp was cleared does not have yet.
    if (Status ready = file::EnsureTempDir(); !ready) {
        logs::Print(ready.error());
        return ready;
    }
    // Only shown: the user sees what depends on the package; dpkg decides whether it may go.
    (void)runner.Execute({"apt-cache", "rdepends", name});
    const auto selections = Entries(name);
    if (Status purged = runner.Execute({"dpkg", "--purge", name}); !purged) {
        // An interrupt that came first kept dpkg from starting: that is all there is to tell.
        if (interrupt::NotStarted(purged.error())) {
            logs::Println("dpkg --purge " + name + " was not started: the removal was interrupted.");
            return purged;
        }
        logs::Printf("Deleting package %s failed from dpkg --purge operate. \n", name);
        if (selections)
            RestoreSelections(runner, name, *selections);
        return purged;
    }
    return {};
}

[[nodiscard]] Status doRemove(command::Runner& runner, const std::string& name) {
    if (name == kProtectedName) {
        logs::Println(kProtected);
        return Fail(kProtected);
    }
    if (!records::InstalledVersions().contains(name)) {
        logs::Println(kNotInstalled);
        return Fail(kNotInstalled);
    }
    const std::string recordPath = records::ApplicationJsonPath(name);
    QOR_TRY_ASSIGN(auto record, records::readApplicationJsonFile(recordPath));
    QOR_TRY(handleDpkg(runner, name));
    RemoveRecordAndIcon(recordPath, record);
    return {};
}

int handleRemove(const Args& args) {
    if (args.size() < 2) {
        logs::Out(kMissingName);
        return 0;
    }
    if (args.size() > 2) {
        logs::Out(kWrongParameter);
        return 0;
    }
    if (args[1] == "help" || args[1] == "-h") {
        logs::Out(kUsage);
        return 0;
    }

    const std::string& name = args[1];
    if (!doRemove(command::SystemRunner(), name)) {
        if (auto sent = http::DoCallback("remove", name, "FAILED", false); !sent)
            logs::Printf("Callback failed from remove qor. err: %s\n ", sent.error());
        return 0;
    }
    if (auto sent = http::DoCallback("remove", name, "SUCCESS", true); !sent)
        logs::Printf("Callback failed from remove finish. err: %s\n ", sent.error());
    logs::Println("Uninstalled successfully！");
    return 0;
}

}  // namespace qor::service
