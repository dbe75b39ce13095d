// The tool's fixed places on the machine.
#pragma once

namespace qor::paths {

inline constexpr const char* kStateDir = "/var/lib/qor-pkg";
inline constexpr const char* kInfoLog = "/var/lib/qor-pkg/qor_pkg_info.log";
inline constexpr const char* kProcessLog = "/var/lib/qor-pkg/qor_pkg_process.log";
inline constexpr const char* kLastOperateLog = "/var/lib/qor-pkg/last_operate.log";
inline constexpr const char* kLockFile = "/var/lib/qor-pkg/lock";
inline constexpr const char* kAppCenterJson = "/var/lib/qor-pkg/appcenter.json";
inline constexpr const char* kSourceListDir = "/etc/apt";
inline constexpr const char* kSourceList = "/etc/apt/qor_sources.list";
inline constexpr const char* kPlatformInfo = "/etc/opt/qorvix/qorsys";
inline constexpr const char* kTempRoot = "/temp";
inline constexpr const char* kTempDir = "/temp/qor-pkg";
inline constexpr const char* kShellLog = "/temp/qor-pkg/sys-shell.log";
inline constexpr const char* kCacheZip = "/temp/qor-pkg/cache.zip";
inline constexpr const char* kApplicationsDir = "/usr/share/qor-applications";
inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";

}  // namespace qor::paths
