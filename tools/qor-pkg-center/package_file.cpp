#include "tools/qor-pkg-center/package_file.h"

#include <sys/stat.h>

#include "internal/pkg/command/keeper.h"
#include "tools/qor-pkg-center/center/fixtures.h"
#include "tools/qor-pkg-center/contract.h"

namespace qor::center {
namespace {

// A program's message as one line, each occurrence of a scratch path given as the name the user
// knows.
std::string OneLine(std::string_view text, const std::string& scratchPath, const std::string& name) {
    std::string out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty())
            continue;
        if (!out.empty())
            out += "; ";
        out += line;
    }
    for (size_t at = out.find(scratchPath); !scratchPath.empty() && at != std::string::npos;
         at = out.find(scratchPath, at + name.size()))
        out.replace(at, scratchPath.size(), name);
    return out;
}

// The Debian package at debPath unpacked under scratch (control files and all) and checked.
[[nodiscard]] Status ReadDebian(const std::string& debPath, const std::string& shownAs,
                                const std::string& scratch, PackageFile& file) {
    const std::string tree = scratch + "/tree";
    std::string said;
    auto st =
        command::RunPiped({"dpkg-deb", "--raw-extract", "--", debPath, tree}, command::Stderr::kWithStdout,
                          [&](std::string_view chunk) { said.append(chunk); });
    if (!st)
        return Fail(said.empty() ? "dpkg-deb: " + st.error().text : OneLine(said, debPath, shownAs));
    QOR_TRY_ASSIGN(auto control, test::ReadWholeFile(tree + "/DEBIAN/control"));
    auto fields = test::ParseDebControl(control, shownAs);
    if (!fields)
        return std::unexpected(fields.error());
    file.control = std::move(*fields);
    for (auto& w : CheckDebianTree(tree, file.control))
        file.warnings.push_back(std::move(w));
    return {};
}

// A sealed package: decrypted with the package passphrase; its Debian package (the one named after
// the file, else the only one) read and checked, and its other members.
[[nodiscard]] Status ReadSealed(const std::string& path, const std::string& scratch, PackageFile& file) {
    auto members = test::OpenQorGpg(path);
    if (!members)
        return Fail(OneLine(members.error().text, path, file.fileName));
    const std::string wanted = SealedDebName(file.fileName);
    const std::pair<std::string, std::string>* deb = nullptr;
    size_t debs = 0;
    for (const auto& m : *members) {
        if (!m.first.ends_with(".deb"))
            continue;
        ++debs;
        if (!deb || m.first == wanted)
            deb = &m;
    }
    if (!deb)
        return Fail("holds no Debian package");
    if (debs > 1 && deb->first != wanted)
        return Fail("holds several Debian packages, none of them " + wanted);
    const std::string inner = scratch + "/inner.deb";
    QOR_TRY(test::WriteWholeFile(inner, deb->second, 0600));
    QOR_TRY(ReadDebian(inner, deb->first, scratch, file));
    for (auto& w :
         CheckSealedMembers(file.fileName, deb->first, *members, file.control, file.minimumPlatform))
        file.warnings.push_back(std::move(w));
    return {};
}

}  // namespace

bool IsPackageFile(std::string_view name) {
    return name.ends_with(".deb") || name.ends_with(".qor.gpg");
}

Result<PackageFile> ReadPackageFile(const std::string& dir, const std::string& name) {
    PackageFile file;
    file.fileName = name;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return SysFail("stat", path);
    // A pipe or a device by a package's name would hang the read, or never end.
    if (!S_ISREG(st.st_mode))
        return Fail("not a regular file");
    file.mtime = st.st_mtime;
    QOR_TRY_ASSIGN(auto content, test::ReadWholeFile(path));
    file.content = std::move(content);

    // What is checked is what is served: the bytes read, not the file again.
    test::PrivateDir scratch("qor-pkg-center");
    if (!scratch.ok())
        return SysFail("mkdtemp", "/tmp/qor-pkg-center.XXXXXX");
    const std::string copy = scratch.path() + "/package";
    QOR_TRY(test::WriteWholeFile(copy, file.content, 0600));
    if (name.ends_with(".deb")) {
        QOR_TRY(ReadDebian(copy, name, scratch.path(), file));
    } else {
        QOR_TRY(ReadSealed(copy, scratch.path(), file));
    }
    for (auto& w : CheckFileName(name, file.control))
        file.warnings.push_back(std::move(w));
    return file;
}

}  // namespace qor::center
