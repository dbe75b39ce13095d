#include "internal/pkg/leftovers/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/util/path.h"

namespace qor::leftovers {
namespace {

// What the tool makes under a name: nothing, a file, a directory.
enum class Made { kNothing, kFile, kDirectory };

Made InStateDir(std::string_view name) {
    const paths::Paths& p = paths::Get();
    for (const std::string* replaced : {&p.appCenterJson, &p.catalogueStamp})
        if (file::FitsTemplate(name, file::AtomicFile::Template(*replaced)))
            return Made::kFile;
    return file::FitsTemplate(name, p.updateStaging) ? Made::kDirectory : Made::kNothing;
}

Made InTempDir(std::string_view name) {
    return name == util::GetFileNameByUrl(paths::Get().cacheZip) ? Made::kFile : Made::kNothing;
}

// Clears in dir, a real directory of this user's own, what `made` names as the tool's.
void ClearIn(const std::string& dir, Made (*made)(std::string_view)) {
    file::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())
        return;
    auto names = file::ReadDirNames(dir);
    if (!names)
        return;
    for (const std::string& name : *names) {
        const Made kind = made(name);
        struct stat entry {};
        if (kind == Made::kNothing || ::fstatat(fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
            entry.st_uid != ::geteuid())
            continue;
        const std::string path = util::JoinPath(dir, name);
        bool removed = false;
        if (kind == Made::kFile && S_ISREG(entry.st_mode))
            removed = ::unlinkat(fd.get(), name.c_str(), 0) == 0;
        else if (kind == Made::kDirectory && S_ISDIR(entry.st_mode))
            removed = file::RemoveAll(path).has_value();
        if (removed)
            logs::Note(path + " was left by an earlier run that did not end in order: removed");
    }
}

}  // namespace

void Clear() {
    ClearIn(paths::Get().stateDir, InStateDir);
    // Another user's directory in its place holds nothing of the tool's.
    if (!file::TempDirIsSomeoneElses())
        ClearIn(paths::Get().tempDir, InTempDir);
}

}  // namespace qor::leftovers
