// The records exchanged with the package center, kept in the catalogue cache and read from the
// platform. Plain data; their JSON form comes from the tables in model.cpp (see json.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/model/json.h"

namespace qor::model {

// The envelope of every answer. Data keeps the payload as compact JSON text.
struct QorResponse {
    // Only a JSON integer within int64 range is stored; a fraction, an exponent or a larger value
    // leaves a failure instead.
    int64_t Code = 0;
    // Starts as the text null, which is also what ReadRecord writes for a JSON null, so an absent
    // data and a null data compare equal.
    std::string Data = "null";
    std::string Message;
    bool operator==(const QorResponse&) const = default;
};

struct AppCategory {
    int64_t Id = 0;
    std::string Name;
    std::string EnName;
    bool operator==(const AppCategory&) const = default;
};

struct DependsAppInfo {
    int64_t Id = 0;
    std::string Package;
    std::string Name;
    std::string EnName;
    std::string Icon;
    int64_t AppVersionId = 0;
    std::string AppVersion;
    std::string AppUrl;
    // Takes any JSON number. A value that is not finite as a float, or an oversized number that
    // from_chars cannot fit, is reported out of range and not stored.
    float AppSize = 0;
    std::string Compare;
    bool operator==(const DependsAppInfo&) const = default;
};

// One catalogue entry; also the payload of the download endpoint.
struct AppInfoStruct {
    // Above the int64 maximum, for example 9223372036854775808, the value is out of range rather
    // than wrapped.
    int64_t Id = 0;
    std::string Package;
    std::string Name;
    std::string EnName;
    std::string Description;
    std::string Icon;
    // A JSON null resets this list as an absent key leaves it, and null elements inside the array
    // are skipped. Under operator==, an unset list and an empty one compare unequal.
    std::optional<std::vector<int64_t>> CategoryIds;
    std::string Author;
    std::string InstallTip;
    std::string EnInstallTip;
    std::string EnDescription;
    int64_t Downloads = 0;
    // Only true or false is taken; 0, 1 or "true" are mismatches.
    bool GUI = false;
    bool DesktopDefault = false;
    std::string UpdateTime;
    std::string AppVersion;
    std::string MinimumQorvixVersion;
    float AppSize = 0;
    bool InstallInteract = false;
    bool RunAsRoot = false;
    std::string Platform;
    // This is a string, not a bool: a JSON true here fails with expected a string, got true.
    std::string IsInstalled;
    std::string AppUrl;  // left out of the JSON when empty
    // Each element is read with DependsAppInfo's table, and a bad value is placed by index, for
    // example depends_apps[1].
    std::optional<std::vector<DependsAppInfo>> DependsApps;
    bool operator==(const AppInfoStruct&) const = default;
};

// The catalogue: the whole of appcenter.json.
struct CacheFileStruct {
    // A plain string; a number or object under "origin" is a mismatch.
    std::string Origin;
    // Both lists follow the null and element rules given for CategoryIds.
    std::optional<std::vector<AppCategory>> Categories;
    std::optional<std::vector<AppInfoStruct>> Apps;
    bool operator==(const CacheFileStruct&) const = default;
};

struct QorPkgRequest {
    std::string CurrentQorVersion;
    std::string PackageName;
    std::string ExpectVersion;
    std::string Platform;
    std::string Compare;
    bool operator==(const QorPkgRequest&) const = default;
};

struct QorStatusInfo {
    std::string PackageName;
    std::string PackageVersion;
    bool operator==(const QorStatusInfo&) const = default;
};

struct QorPkgUpgradeRequest {
    std::string CurrentQorVersion;
    std::optional<std::vector<QorStatusInfo>> AppInfos;
    std::string Platform;
    bool operator==(const QorPkgUpgradeRequest&) const = default;
};

struct QorServerUpgradedListResponse {
    std::string PackageName;
    std::string CurrentAppVersion;
    std::string UpgradeAppVersion;
    bool operator==(const QorServerUpgradedListResponse&) const = default;
};

struct UpdateCacheRequest {
    std::string CurrentQorVersion;
    std::string Platform;
    bool operator==(const UpdateCacheRequest&) const = default;
};

struct QorServerDownloadRecordRequest {
    std::string Package;
    std::string DeviceId;
    std::string AppVersion;
    std::string QorvixVersion;
    bool operator==(const QorServerDownloadRecordRequest&) const = default;
};

struct QorServerDownloadRecordStatusRequest {
    // Both integers share the int64 rules: a fraction is a mismatch, and a value beyond int64 is
    // out of range.
    int64_t Id = 0;
    int64_t Status = 0;
    bool operator==(const QorServerDownloadRecordStatusRequest&) const = default;
};

struct QorCallbackRequest {
    std::string Action;
    std::string Package;
    std::string Reason;
    bool Success = false;
    std::string Log;
    std::string PackageJsonPath;
    bool operator==(const QorCallbackRequest&) const = default;
};

// The platform information record (decrypted /etc/opt/qorvix/qorsys).
struct QorSysPtfInfo {
    std::string Sn;
    std::string Platform;
    std::string VersionName;
    std::string NpuVersion;
    std::string LinuxVersion;
    std::string BuildNumber;
    std::string Edition;
    bool operator==(const QorSysPtfInfo&) const = default;
};

// A package's platform requirements (the .json file it carries).
struct QorAppPtfInfo {
    // The one field read from a package's file; any other key there is passed over.
    std::string MinQorvixVersion;
    bool operator==(const QorAppPtfInfo&) const = default;
};

template <>
const Schema& SchemaOf<QorResponse>();
template <>
const Schema& SchemaOf<AppCategory>();
template <>
const Schema& SchemaOf<DependsAppInfo>();
template <>
const Schema& SchemaOf<AppInfoStruct>();
template <>
const Schema& SchemaOf<CacheFileStruct>();
template <>
const Schema& SchemaOf<QorPkgRequest>();
template <>
const Schema& SchemaOf<QorStatusInfo>();
template <>
const Schema& SchemaOf<QorPkgUpgradeRequest>();
template <>
const Schema& SchemaOf<QorServerUpgradedListResponse>();
template <>
const Schema& SchemaOf<UpdateCacheRequest>();
template <>
const Schema& SchemaOf<QorServerDownloadRecordRequest>();
template <>
const Schema& SchemaOf<QorServerDownloadRecordStatusRequest>();
template <>
const Schema& SchemaOf<QorCallbackRequest>();
template <>
const Schema& SchemaOf<QorSysPtfInfo>();
template <>
const Schema& SchemaOf<QorAppPtfInfo>();

}  // namespace qor::model
