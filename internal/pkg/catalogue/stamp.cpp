#include "internal/pkg/catalogue/stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/pkg/file/file.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/util/eintr.h"

namespace qor::catalogue {
namespace {

constexpr size_t kMaxStamp = 256;

// What the mark of a file says: every time stamp to the nanosecond, so that even a change within
// the same second, or one that puts the modification time back, is seen.
std::string Text(const struct stat& st, Mark mark) {
    auto n = [](auto v) { return std::to_string(v); };
    return "1 " + n(st.st_dev) + " " + n(st.st_ino) + " " + n(st.st_size) + " " + n(st.st_mtim.tv_sec) + "." +
           n(st.st_mtim.tv_nsec) + " " + n(st.st_ctim.tv_sec) + "." + n(st.st_ctim.tv_nsec) +
           (mark == Mark::kCompact ? " compact" : "") + "\n";
}

}  // namespace

void Stamp(int fd, Mark mark) {
    struct stat st {};
    if (mark == Mark::kNone || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Unstamp();
        return;
    }
    if (!file::WriteFileAtomic(paths::Get().catalogueStamp, Text(st, mark), 0644))
        Unstamp();
}

void Unstamp() {
    ::unlink(paths::Get().catalogueStamp.c_str());
}

Mark StampOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Mark::kNone;
    auto stamp = file::Open(paths::Get().catalogueStamp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!stamp)
        return Mark::kNone;
    // Root's own, and no one else's to change: anything else proves nothing.
    struct stat own {};
    if (::fstat(stamp->get(), &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != 0 ||
        (own.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Mark::kNone;
    char buf[kMaxStamp];
    ssize_t n = util::RetryOnEintr([&] { return ::read(stamp->get(), buf, sizeof buf); });
    const std::string_view said(buf, n > 0 ? static_cast<size_t>(n) : 0);
    for (Mark mark : {Mark::kChecked, Mark::kCompact}) {
        if (said == Text(st, mark))
            return mark;
    }
    return Mark::kNone;
}

}  // namespace qor::catalogue
