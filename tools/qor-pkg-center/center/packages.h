// Builders of the package files the tool installs: Debian packages that put an application record
// and icon into /usr/share/qor-applications, and encrypted .qor.gpg archives around them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/error/error.h"

namespace qor::test {

// The application record of a package as its set-up installs it.
std::string AppRecordJson(const std::string& package, const std::string& version, const std::string& icon);

// A Debian package (architecture "all", owned by root) for an application.
struct DebPackage {
    std::string package;  // the dpkg name (lower case) and the name of the record
    std::string version = "1.0.0";
    bool record = true;      // installs /usr/share/qor-applications/<package>.json
    std::string recordJson;  // its content; AppRecordJson(package, version, <package>.png) when empty
    bool icon = true;        // installs /usr/share/qor-applications/<package>.png
    std::string postinst;    // a maintainer script body (run by /bin/sh), none when empty
    std::string depends;     // the control file's Depends field, none when empty
    std::vector<std::pair<std::string, std::string>> files;  // more files: absolute path, content
};

// The .deb file's bytes, built with dpkg-deb --root-owner-group.
[[nodiscard]] Result<std::string> BuildDeb(const DebPackage& wanted);

// The members of a .qor archive, each at the top of the archive.
using Members = std::vector<std::pair<std::string, std::string>>;

// The requirements member of a .qor archive for the given minimum platform version.
std::string RequirementsJson(const std::string& minimumVersion);

// A .qor archive (gzip tar) of the members. With a wholeDirMode the archive is made of its whole
// directory, as `tar czf x.qor -C dir .` makes most packages: its first entry is "./" with that mode.
[[nodiscard]] Result<std::string> BuildQor(const Members& members, unsigned wholeDirMode = 0);

// The .qor archive encrypted for the tool: gpg, symmetric, with the passphrase (the shipped one
// from the tool's settings unless a test wants another).
[[nodiscard]] Result<std::string> BuildQorGpg(const Members& members, const std::string& passphrase = "",
                                              unsigned wholeDirMode = 0);

// The control fields of a Debian package file, by name (continuation lines joined with "\n").
using ControlFields = std::map<std::string, std::string>;
// A field's value; empty when the control file has no such field.
std::string ControlField(const ControlFields& control, const std::string& name);
// The fields of a control file's text (DEBIAN/control); a failure names it as where.
[[nodiscard]] Result<ControlFields> ParseDebControl(std::string_view text, const std::string& where);

// The members of a .qor.gpg file (decrypted with the passphrase: the shipped one unless given),
// in the archive's order. A failure says why without naming the file.
[[nodiscard]] Result<Members> OpenQorGpg(const std::string& path, const std::string& passphrase = "");

}  // namespace qor::test
