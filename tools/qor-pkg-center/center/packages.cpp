/*
 * Builds and opens the package files that tests install: Debian packages made with dpkg-deb, .qor
 * gzip tar archives made with tar, and .qor.gpg files made and opened with gpg. Each builder
 * writes its inputs into its own PrivateDir, runs the external program through Run, and reads the
 * result back as bytes. The directory is removed when it goes out of scope. BuildQorGpg encrypts
 * what BuildQor returns. OpenQorGpg reverses that by decrypting, listing and extracting, and
 * returns the top-level members in listed order.
 */
#include "tools/qor-pkg-center/center/packages.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/pkg/command/keeper.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/records/application_json.h"
#include "internal/pkg/settings/settings.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// Runs a program to its end; its output becomes the error's text when it fails.
[[nodiscard]] Status Run(const std::vector<std::string>& argv) {
    std::string output;
    // stderr is merged into the collected output, so a failure carries the program's own
    // diagnostics.
    auto st = command::RunPiped(argv, command::Stderr::kWithStdout,
                                [&](std::string_view chunk) { output.append(chunk); });
    if (!st)
        return Fail(argv.front() + ": " + st.error().text + "\n" + output);
    return {};
}

[[nodiscard]] Status Put(const std::string& path, const std::string& content, unsigned mode = 0644) {
    std::error_code ec;
    // The error is ignored here; a parent that cannot be created shows up as WriteWholeFile's open
    // failure.
    fs::create_directories(fs::path(path).parent_path(), ec);
    QOR_TRY(WriteWholeFile(path, content, mode));
    // Whatever the creation mask: dpkg-deb insists on the modes of its control files.
    if (::chmod(path.c_str(), mode) != 0)
        return Fail("chmod " + path);
    return {};
}

[[nodiscard]] Status WriteMembers(const std::string& dir, const Members& members) {
    for (const auto& [name, content] : members) {
        // Names ending in ".sh" become executable (0755); all others get 0644.
        QOR_TRY(Put(dir + "/" + name, content, name.ends_with(".sh") ? 0755 : 0644));
    }
    return {};
}

// The lines of a text, without their line ends.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // A last line without a line end is still returned, an empty text gives no lines, and "a\n\nb"
    // gives "a", "", "b". The views point into text, which must outlive them.
    while (!text.empty()) {
        size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// Runs gpg in batch mode with a home directory of its own under scratchDir and the passphrase
// (the shipped one unless given) from a file. The agent gpg starts must outlive neither the call
// nor the sandbox.
[[nodiscard]] Status RunGpg(const std::string& scratchDir, const std::string& passphrase,
                            std::vector<std::string> args) {
    const std::string home = scratchDir + "/gpg-home";
    // Errors are ignored here, and an existing home directory is reused. gpg warns about a home
    // directory that others can read.
    fs::create_directory(home);
    ::chmod(home.c_str(), 0700);
    const std::string secret = scratchDir + "/passphrase";
    // The passphrase travels in a 0600 file rather than on the command line.
    QOR_TRY(Put(secret, passphrase.empty() ? settings::kPackagePassphrase : passphrase, 0600));
    struct AgentStop {
        const std::string& home;
        // Runs as stopAgent is destroyed, after Run returns on success or failure. home is
        // declared earlier, so the reference is still valid.
        ~AgentStop() { (void)Run({"gpgconf", "--homedir", home, "--kill", "gpg-agent"}); }
    } stopAgent{home};
    // Loopback pinentry lets gpg take the passphrase from the file instead of asking for it.
    std::vector<std::string> argv = {"gpg",      "--homedir",         home,  "--batch", "--pinentry-mode",
                                     "loopback", "--passphrase-file", secret};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

}  // namespace

// Only package, version and icon vary; size, port and the other fields are fixed.
std::string AppRecordJson(const std::string& package, const std::string& version, const std::string& icon) {
    records::ApplicationJson record;
    record.Package = package;
    record.Name = package;
    record.Version = version;
    record.Size = 1024;
    record.Author = "Qorvix Team";
    record.Icon = icon;
    record.Description = "The " + package + " application.";
    record.Gui = true;
    record.ScriptPath = "/opt/" + package + "/run.sh";
    record.Port = 8080;
    record.MinimumQorvixVersion = "2.0.0";
    return model::Encode(record);
}

Result<std::string> BuildDeb(const DebPackage& wanted) {
    PrivateDir scratch("qor-package");
    if (!scratch.ok())
        return Fail("no scratch directory");
    const std::string root = scratch.path() + "/root";
    const std::string apps = root + "/usr/share/qor-applications/";
    // The Depends line is written only when depends is not empty.
    QOR_TRY(Put(root + "/DEBIAN/control",
                "Package: " + wanted.package + "\nVersion: " + wanted.version +
                    "\nArchitecture: all\nMaintainer: Qorvix Tests <tests@qorvix.test>\n" +
                    (wanted.depends.empty() ? "" : "Depends: " + wanted.depends + "\n") +
                    "Description: test application " + wanted.package + "\n"));
    // The directory Put created is set to 0755 regardless of the umask.
    if (::chmod((root + "/DEBIAN").c_str(), 0755) != 0)
        return Fail("chmod DEBIAN");
    if (!wanted.postinst.empty())
        QOR_TRY(Put(root + "/DEBIAN/postinst", "#!/bin/sh\nset -e\n" + wanted.postinst + "\n", 0755));
    if (wanted.record) {
        std::string json = wanted.recordJson.empty()
                               ? AppRecordJson(wanted.package, wanted.version, wanted.package + ".png")
                               : wanted.recordJson;
        QOR_TRY(Put(apps + wanted.package + ".json", json));
    }
    if (wanted.icon)
        QOR_TRY(Put(apps + wanted.package + ".png", "\x89PNG icon of " + wanted.package));
    // path is appended directly after root, so it must start with "/": "/opt/x/run.sh" lands at
    // root/opt/x/run.sh.
    for (const auto& [path, content] : wanted.files)
        QOR_TRY(Put(root + path, content));
    // Every directory of the tree the way a packager leaves it.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory())
            ::chmod(entry.path().c_str(), 0755);
    }
    ::chmod(root.c_str(), 0755);

    const std::string out = scratch.path() + "/package.deb";
    // --root-owner-group records root as owner whoever builds the package, and -Zgzip selects gzip
    // compression.
    QOR_TRY(Run({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, out}));
    return ReadWholeFile(out);
}

std::string RequirementsJson(const std::string& minimumVersion) {
    model::QorAppPtfInfo info;
    info.MinQorvixVersion = minimumVersion;
    return model::Encode(info);
}

Result<std::string> BuildQor(const Members& members, unsigned wholeDirMode) {
    PrivateDir scratch("qor-package");
    if (!scratch.ok())
        return Fail("no scratch directory");
    const std::string dir = scratch.path() + "/members";
    QOR_TRY(WriteMembers(dir, members));
    // -C makes the stored names relative to the members directory.
    std::vector<std::string> argv = {"tar", "czf", scratch.path() + "/package.qor", "-C", dir};
    // Archiving "." makes "./" the first entry with the mode set here, and stores members as
    // "./name". The other branch lists members by name in their given order.
    if (wholeDirMode != 0) {
        ::chmod(dir.c_str(), wholeDirMode);
        argv.push_back(".");
    } else {
        for (const auto& member : members)
            argv.push_back(member.first);
    }
    QOR_TRY(Run(argv));
    return ReadWholeFile(scratch.path() + "/package.qor");
}

Result<std::string> BuildQorGpg(const Members& members, const std::string& passphrase,
                                unsigned wholeDirMode) {
    auto qor = BuildQor(members, wholeDirMode);
    if (!qor)
        return qor;
    // Uses a fresh scratch directory, because BuildQor's was removed when it returned.
    PrivateDir scratch("qor-package");
    if (!scratch.ok())
        return Fail("no scratch directory");
    QOR_TRY(Put(scratch.path() + "/package.qor", *qor));
    QOR_TRY(RunGpg(scratch.path(), passphrase,
                   {"--symmetric", "--cipher-algo", "AES256",
                    // A fixed count spares the agent its calibration, seconds per package.
                    "--s2k-count", "65536", "-o", scratch.path() + "/package.qor.gpg",
                    scratch.path() + "/package.qor"}));
    return ReadWholeFile(scratch.path() + "/package.qor.gpg");
}

std::string ControlField(const ControlFields& control, const std::string& name) {
    // find is used so a missing name leaves the const map unchanged.
    auto it = control.find(name);
    return it == control.end() ? "" : it->second;
}

Result<ControlFields> ParseDebControl(std::string_view text, const std::string& where) {
    ControlFields fields;
    std::string* last = nullptr;
    for (std::string_view line : Lines(text)) {
        // A line starting with a space or tab continues the previous field: its first character is
        // dropped, and it is joined with "\n". A continuation before any field, or a line without
        // a colon, is ignored.
        if ((line.starts_with(' ') || line.starts_with('\t')) && last) {
            last->append("\n").append(line.substr(1));
        } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
            // Only leading spaces are stripped, so "Version:  1.0.0" gives "1.0.0".
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' '))
                value.remove_prefix(1);
            // A repeated name replaces the earlier value. last stays valid because std::map nodes
            // do not move on later inserts.
            last = &(fields[std::string(line.substr(0, colon))] = std::string(value));
        }
    }
    if (!fields.contains("Package") || !fields.contains("Version"))
        return Fail(where + ": no Package or Version in its control file");
    return fields;
}

Result<Members> OpenQorGpg(const std::string& path, const std::string& passphrase) {
    PrivateDir scratch("qor-package");
    if (!scratch.ok())
        return Fail("no scratch directory");
    const std::string qor = scratch.path() + "/package.qor";
    const std::string dir = scratch.path() + "/members";
    // "--" ends the options, so a path that starts with "-" is still taken as a file.
    if (auto decrypted = RunGpg(scratch.path(), passphrase, {"-o", qor, "--decrypt", "--", path});
        !decrypted) {
        // gpg's last line says why (a wrong passphrase: "decryption failed: Bad session key").
        std::string why = decrypted.error().text;
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        // When the text has no line feed, rfind gives npos, and npos + 1 wraps to 0, so the whole
        // text is used.
        return Fail("cannot be decrypted with the package passphrase (" + why.substr(why.rfind('\n') + 1) +
                    ")");
    }
    fs::create_directory(dir);
    std::string names;
    // Listing first gives the names in archive order; tar fails here on data that is not a gzip
    // tar archive.
    auto toc = command::RunPiped({"tar", "tzf", qor}, command::Stderr::kDiscard,
                                 [&](std::string_view chunk) { names.append(chunk); });
    if (!toc)
        return Fail("holds no gzip tar archive: " + toc.error().text);
    // The extracted files are owned by the user and their modes follow the umask, so they can be
    // read back whatever the archive stored.
    QOR_TRY(Run({"tar", "xzf", qor, "-C", dir, "--no-same-owner", "--no-same-permissions"}));
    Members members;
    for (std::string_view listed : Lines(names)) {
        std::string name(listed);
        // "./run.sh" becomes "run.sh", and "./" becomes "", which is skipped below.
        if (name.starts_with("./"))
            name.erase(0, 2);
        // Files at the top only, as the tool reads them.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            continue;
        // A listed file that cannot be read fails the whole call.
        QOR_TRY_ASSIGN(auto content, ReadWholeFile(dir + "/" + name));
        members.emplace_back(name, std::move(content));
    }
    return members;
}

}  // namespace qor::test
