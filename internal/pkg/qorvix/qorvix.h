// What the command handlers ask about the machine: root or not, the platform's version and
// descriptor, the serial number, a package's requirements.
#pragma once

#include <string>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"

namespace qor::qorvix {

// True when the login name of the process's real user is "root". A failed lookup logs
// "Unable to get current user" and answers false.
bool IsRoot();

// Reads, decrypts and decodes /etc/opt/qorvix/qorsys into a new record; an unreadable file logs
// "/etc/opt/qorvix/qorsys not found", any other failure leaves the record (partly) empty.
model::QorSysPtfInfo newSysPtfInfo();

// Accessors of the shared platform record, which is read once per process. The three parts of the
// descriptor and the version parts write their defaults back into the record.
std::string GetPlatform();     // Platform, "any" when empty
std::string GetLinuxVer();     // LinuxVersion, "any" when empty
std::string GetEdition();      // Edition, "any" when empty
std::string GetPlatformVer();  // platform-linuxVersion-edition
std::string GetQorSn();        // Sn, no default
std::string GetQorVersion();   // versionName.buildNumber, defaults 2.0.0 and 0

// A package's platform requirements from the JSON file at path.
[[nodiscard]] Result<model::QorAppPtfInfo> GetQorAppPtfInfo(const std::string& path);

}  // namespace qor::qorvix
