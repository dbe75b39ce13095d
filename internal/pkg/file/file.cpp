#include "internal/pkg/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qor::file {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Status MkdirAll(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return SysFail("mkdir", path, ENOTDIR);
    }
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        QOR_TRY(MkdirAll(path.substr(0, slash), mode));
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return SysFail("mkdir", path);
    return {};
}

Status CreateFile(const std::string& path) {
    if (Exists(path))
        return {};
    auto slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (!parent.empty() && !Exists(parent))
        QOR_TRY(MkdirAll(parent, 0777));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return SysFail("open", path);
    ::close(fd);
    return {};
}

}  // namespace qor::file
