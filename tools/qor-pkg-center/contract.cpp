#include "tools/qor-pkg-center/contract.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "internal/pkg/logs/text.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/records/application_json.h"
#include "internal/pkg/util/path.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::center {
namespace {

using test::ControlField;

// Where the records and icons lie on a device (the machine's own path, whatever a test moved).
const std::string& ApplicationsDir() {
    static const std::string dir = paths::Under("").applicationsDir;
    return dir;
}

std::string Resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    return real ? std::string(real.get()) : std::string();
}

// The kind of what the package holds at path (a path on the device) in the tree it is unpacked
// in, the last part not followed: S_IFREG, S_IFLNK, ...; 0 when it holds nothing there. A
// directory on the way that is a link leading out of the tree (usr -> /) would make the
// machine's own files the package's: nothing is there then.
mode_t KindAt(const std::string& tree, const std::string& path) {
    const std::string root = Resolved(tree);
    const std::string parent = Resolved(util::DirName(tree + path));
    if (root.empty() || (parent != root && !parent.starts_with(root + "/")))
        return 0;
    struct stat st {};
    if (::lstat((tree + path).c_str(), &st) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

// The record's text as the tool reads it: one JSON object, by the same field rules.
Result<records::ApplicationJson> DecodeRecord(const std::string& text) {
    records::ApplicationJson record;
    QOR_TRY(model::Decode(text, record));
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text[first] != '{')
        return Fail("not a JSON object");
    return record;
}

}  // namespace

std::vector<std::string> CheckDebianTree(const std::string& tree, const test::ControlFields& control) {
    std::vector<std::string> found;
    const std::string package = ControlField(control, "Package"), version = ControlField(control, "Version");
    const std::string record = ApplicationsDir() + "/" + package + ".json";
    const mode_t kind = KindAt(tree, record);
    if (kind == 0) {
        found.push_back("installs no application record " + record +
                        ": qor-pkg fails the install without it (\"The package json file is not exist\")");
        return found;
    }
    if (kind != S_IFREG) {
        found.push_back("its application record " + record + " is not a regular file");
        return found;
    }
    auto text = test::ReadWholeFile(tree + record);
    if (!text) {
        found.push_back("its application record " + record + " cannot be read (" + text.error().text + ")");
        return found;
    }
    auto read = DecodeRecord(*text);
    if (!read) {
        // The tool reads every record to tell what is installed, and one it cannot read voids the
        // whole listing.
        found.push_back("its application record " + record + " is not valid (" + read.error().text +
                        "): qor-pkg fails the install, and shows no application as installed while it is "
                        "on the device");
        return found;
    }
    if (read->Package != package) {
        found.push_back("its application record names package " + logs::Quote(read->Package) + ", not " +
                        package + ": qor-pkg finds an installed package by its record's name");
    }
    if (read->Version != version) {
        found.push_back("its application record gives version " + logs::Quote(read->Version) +
                        ", the control file " + version +
                        ": qor-pkg shows the record's as the installed version");
    }
    if (read->Icon.empty()) {
        found.push_back("its application record names no icon");
        return found;
    }
    // As the tool joins them; remove deletes no icon outside the directory.
    const std::string onDevice = util::JoinPath(ApplicationsDir(), read->Icon);
    if (!onDevice.starts_with(ApplicationsDir() + "/")) {
        found.push_back("its application record's icon " + logs::Quote(read->Icon) + " lies outside " +
                        ApplicationsDir());
        return found;
    }
    // A link counts: on the device the tool only asks whether the name leads somewhere.
    if (KindAt(tree, onDevice) == 0) {
        found.push_back("installs no icon " + onDevice +
                        ", the one its record names: qor-pkg fails the install without it (\"The package "
                        "icon file is not exist\")");
    }
    return found;
}

std::vector<std::string> CheckFileName(const std::string& fileName, const test::ControlFields& control) {
    const std::string prefix =
        ControlField(control, "Package") + "_" + ControlField(control, "Version") + "_";
    if (fileName.starts_with(prefix))
        return {};
    return {"its name does not begin with " + prefix +
            ": qor-pkg install -d takes the package name and version from the file name"};
}

std::string SealedDebName(const std::string& fileName) {
    constexpr std::string_view kSealed = ".qor.gpg";
    std::string base = fileName;
    for (size_t at = base.find(kSealed); at != std::string::npos; at = base.find(kSealed, at))
        base.erase(at, kSealed.size());
    return base + ".deb";
}

std::vector<std::string> CheckSealedMembers(const std::string& fileName, const std::string& debMember,
                                            const test::Members& members, const test::ControlFields& control,
                                            std::string& minimumPlatform) {
    std::vector<std::string> found;
    if (const std::string wanted = SealedDebName(fileName); debMember != wanted) {
        found.push_back("holds " + debMember + ", not " + wanted +
                        ": qor-pkg installs the Debian package named after the file");
    }
    const std::string requirements = ControlField(control, "Package") + ".json";
    const std::string* text = nullptr;
    for (const auto& [name, content] : members) {
        if (name == requirements)
            text = &content;
    }
    if (!text) {
        found.push_back("holds no " + requirements +
                        " (the minimum platform version): qor-pkg install -d refuses it");
        return found;
    }
    model::QorAppPtfInfo info;
    if (auto decoded = model::Decode(*text, info); !decoded) {
        found.push_back("its " + requirements + " (the minimum platform version) is not valid (" +
                        decoded.error().text + "): qor-pkg install -d refuses it");
        return found;
    }
    minimumPlatform = info.MinQorvixVersion;
    return found;
}

}  // namespace qor::center
