#include "internal/pkg/lock/probe.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/file/file.h"
#include "internal/pkg/paths/paths.h"

namespace qor::lock {
namespace {

constexpr long kOverlayMagic = 0x794c7630;

std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <class T>
bool ParseNumber(std::string_view s, T* out, int base) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), *out, base);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Whether the kernel's table shows the lock file locked; no value when that cannot be told.
std::optional<bool> LockFileHeld() {
    // The name itself, never where a link leads: the lock is only ever taken on a plain file.
    struct stat st {};
    if (::lstat(paths::Get().lockFile.c_str(), &st) != 0)
        return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;  // no file, no lock
    struct statfs fs {};
    bool overlay =
        ::statfs(paths::Get().lockFile.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kOverlayMagic;
    auto table = file::ReadAll("/proc/locks");
    if (!table)
        return std::nullopt;
    return LockTableHolds(*table, st.st_dev, st.st_ino, overlay);
}

}  // namespace

bool LockTableHolds(std::string_view table, dev_t dev, ino_t ino, bool anyDevice) {
    while (!table.empty()) {
        size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        // "1: FLOCK  ADVISORY  WRITE 1234 00:2d:16 0 EOF"; a waiter reads "1: -> FLOCK ..." and
        // holds nothing.
        auto f = Fields(line);
        if (f.size() < 6 || f[1] != "FLOCK")
            continue;
        std::string_view id = f[5];
        size_t c1 = id.find(':'), c2 = id.find(':', c1 == std::string_view::npos ? c1 : c1 + 1);
        if (c1 == std::string_view::npos || c2 == std::string_view::npos)
            continue;
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        if (!ParseNumber(id.substr(0, c1), &maj, 16) ||
            !ParseNumber(id.substr(c1 + 1, c2 - c1 - 1), &min, 16) ||
            !ParseNumber(id.substr(c2 + 1), &inode, 10))
            continue;
        if (inode != ino)
            continue;
        if (anyDevice || (maj == major(dev) && min == minor(dev)))
            return true;
    }
    return false;
}

bool OperationRunning() {
    // Never by taking the lock, not even for a moment: a command started in that moment would be
    // turned away. The kernel's table tells every user alike; where it cannot be read, the lock
    // counts as held.
    return LockFileHeld().value_or(true);
}

}  // namespace qor::lock
