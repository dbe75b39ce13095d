// Installed-application records: one JSON file per installed package in /usr/share/qor-applications,
// written by the package's own set-up. The tool only reads them (and remove deletes them); whether a
// package is installed, and at which version, is decided from these files alone.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/model/model.h"

namespace qor::records {

// One record. Every field belongs to the format (the platform's application service reads the file
// too), even those this tool never looks at.
struct ApplicationJson {
    std::string Package;
    std::string Name;
    std::string Version;
    int64_t Size = 0;
    std::string Author;
    std::string Icon;
    std::string Description;
    bool DesktopDefault = false;
    bool Gui = false;
    std::string ScriptPath;
    int64_t Port = 0;
    std::string MinimumQorvixVersion;
    bool operator==(const ApplicationJson&) const = default;
};

// /usr/share/qor-applications/<package>.json: the record of a package (the name unchanged).
std::string ApplicationJsonPath(std::string_view package);
// The icon a record names, relative to the applications directory.
std::string ApplicationIconPath(const ApplicationJson& record);

// Reads and decodes one record file. Failures are logged ("Failed to read application json file.
// err: ..." or "Failed to unmarshal application json file. err: ...") and returned.
[[nodiscard]] Result<ApplicationJson> readApplicationJsonFile(const std::string& path);

// The records of the entries of dir whose names contain fragment (anywhere), in byte order of the
// names; directories are skipped. A missing dir gives an empty list silently; an unreadable dir, or
// any one record that cannot be read, gives an empty list after its logged message.
std::vector<ApplicationJson> ListFiles(const std::string& dir, std::string_view fragment);

// The package and version of a record: all that most listings want of it.
struct InstalledPackage {
    std::string Package;
    std::string Version;
};

// ListFiles of the applications directory with ".json", reduced to package and version: the same
// records in the same order, the same messages and the same empty result on a failure, but read
// without building whole records.
std::vector<InstalledPackage> ListInstalledPackages();

// Package name -> installed version; looked up by std::string_view as well.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using InstalledMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// The installed versions from one listing of the records (the later file wins for a package
// recorded twice).
InstalledMap InstalledVersions();

// Sets IsInstalled of every catalogue entry whose package has a record to the record's version
// (the later file name wins for a package recorded twice); other entries keep theirs. Reads the
// records once, whatever the number of entries.
std::span<model::AppInfoStruct> CheckInstalled(std::span<model::AppInfoStruct> apps);

}  // namespace qor::records

namespace qor::model {
template <>
const Schema& SchemaOf<records::ApplicationJson>();
}  // namespace qor::model
