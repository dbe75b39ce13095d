#include "internal/pkg/leftovers/leftovers.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/util/path.h"
#include "internal/pkg/util/uuid.h"

namespace qor::leftovers {
namespace {

// What the tool makes under a name.
enum class Made {
    kNothing,
    kFile,
    kDirectory,
    kWorkDirectory,  // a directory a program the run started may still work in
};

Made InStateDir(std::string_view name) {
    const paths::Paths& p = paths::Get();
    for (const std::string* replaced : {&p.appCenterJson, &p.catalogueMark})
        if (file::FitsTemplate(name, file::AtomicFile::Template(*replaced)))
            return Made::kFile;
    return file::FitsTemplate(name, p.updateStaging) ? Made::kDirectory : Made::kNothing;
}

Made InTempDir(std::string_view name) {
    const paths::Paths& p = paths::Get();
    if (name == util::GetFileNameByUrl(p.cacheZip))
        return Made::kFile;
    const std::string prefix = util::GetFileNameByUrl(p.workDirPrefix);
    if (name.starts_with(prefix) && util::IsUuid(name.substr(prefix.size())))
        return Made::kWorkDirectory;
    return Made::kNothing;
}

std::string LinkTarget(const std::string& link) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Which of dirs a running process still works in: has a file open below it, runs from it or has
// it as its working directory. A program the cut-off run started goes on without it, and what it
// works on is left to it. Where the processes cannot be looked at, every one counts as in use.
std::vector<bool> InUse(const std::vector<std::string>& dirs) {
    std::vector<bool> used(dirs.size(), false);
    auto pids = file::ReadDirNames("/proc");
    if (!pids) {
        used.assign(dirs.size(), true);
        return used;
    }
    auto mark = [&](const std::string& target) {
        for (size_t i = 0; i < dirs.size(); ++i)
            if (target == dirs[i] || target.starts_with(dirs[i] + "/"))
                used[i] = true;
    };
    for (const std::string& pid : *pids) {
        if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::string process = "/proc/" + pid;
        for (const char* link : {"/cwd", "/root", "/exe"})
            mark(LinkTarget(process + link));
        if (auto fds = file::ReadDirNames(process + "/fd"))
            for (const std::string& fd : *fds)
                mark(LinkTarget(process + "/fd/" + fd));
    }
    return used;
}

void Removed(const std::string& path) {
    logs::Note(path + " was left by an earlier run that did not end in order: removed");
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
    auto remove = [&](const std::string& name) {
        // Through the directory opened above, whatever its path leads to by now.
        const std::string path = util::JoinPath(dir, name);
        if (file::RemoveAllAt(fd.get(), name, path))
            Removed(path);
    };
    std::vector<std::string> workDirs;
    for (const std::string& name : *names) {
        const Made kind = made(name);
        struct stat entry {};
        if (kind == Made::kNothing || ::fstatat(fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
            entry.st_uid != ::geteuid() ||
            !(kind == Made::kFile ? S_ISREG(entry.st_mode) : S_ISDIR(entry.st_mode)))
            continue;
        if (kind == Made::kWorkDirectory)
            workDirs.push_back(name);
        else
            remove(name);
    }
    if (workDirs.empty())
        return;
    // Processes show the paths their files have for the system, links resolved.
    const std::string real = LinkTarget("/proc/self/fd/" + std::to_string(fd.get()));
    std::vector<std::string> paths;
    for (const std::string& name : workDirs)
        paths.push_back(util::JoinPath(real.empty() ? dir : real, name));
    const std::vector<bool> used = InUse(paths);
    for (size_t i = 0; i < workDirs.size(); ++i)
        if (!used[i])
            remove(workDirs[i]);
}

}  // namespace

void Clear() {
    ClearIn(paths::Get().stateDir, InStateDir);
    // Another user's directory in its place holds nothing of the tool's.
    if (!file::TempDirIsSomeoneElses())
        ClearIn(paths::Get().tempDir, InTempDir);
}

}  // namespace qor::leftovers
