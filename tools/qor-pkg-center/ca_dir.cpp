/*
 * Keeps a certificate authority for qor-pkg-center in a directory. KeepAuthorityIn accepts the
 * directory only if it is not a link, belongs to the effective user, and cannot be written by
 * group or others. It then opens ca.pem and ca.key through the directory descriptor without
 * following links, and checks each one's type, owner and permission bits. If both files are
 * present they are read; if both are absent a new authority is made and written as new files; if
 * only one is present that is an error. The PEM pair is passed to test::UseAuthority, and
 * KeptAuthority returns the certificate path and whether the authority was made.
 */
#include "tools/qor-pkg-center/ca_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "internal/pkg/file/file.h"
#include "tools/qor-pkg-center/center/certs.h"

namespace qor::center {
namespace {

constexpr const char* kCertificate = "ca.pem";
constexpr const char* kKey = "ca.key";

// Keeps permission and special bits and writes them as octal with a leading 0: 0644 gives "0644"
// and 04755 gives "04755". Eight bytes hold the longest form, "07777", plus its terminator.
std::string Mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
    return text;
}

[[nodiscard]] Status OwnedByMe(const struct stat& st, const std::string& path) {
    if (st.st_uid != ::geteuid())
        return Fail(path + ": owned by another user (uid " + std::to_string(st.st_uid) + ")");
    return {};
}

// One of the two files, opened without following a link; nothing when it is not there.
[[nodiscard]] Result<std::optional<file::Fd>> OpenMember(int dirFd, const std::string& dir, const char* name,
                                                         const char* what) {
    const std::string path = dir + "/" + name;
    // O_NONBLOCK keeps the open from waiting on a FIFO before fstat rejects it as not a regular
    // file; O_NOFOLLOW turns a link into ELOOP.
    file::Fd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        // Absence is not an error, so the caller can tell a missing file apart from one it must
        // refuse.
        if (errno == ENOENT)
            return std::optional<file::Fd>();
        if (errno == ELOOP)
            return Fail(path + ": a symbolic link; the " + what + " must be a file of its own");
        return SysFail("open", path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return SysFail("stat", path);
    if (!S_ISREG(st.st_mode))
        return Fail(path + ": not a regular file");
    QOR_TRY(OwnedByMe(st, path));
    // The key may carry no group or other bits at all: 0640 is refused because 0640 & 077 is 040.
    if (std::string(name) == kKey && (st.st_mode & 077) != 0)
        return Fail(path + ": others can read it (mode " + Mode(st.st_mode) +
                    "); it must be yours alone (chmod 600)");
    // For both files, only group and other write bits are refused: 0644 passes and 0664 fails.
    if ((st.st_mode & 022) != 0)
        return Fail(path + ": others can write to it (mode " + Mode(st.st_mode) + ")");
    return std::optional<file::Fd>(std::move(fd));
}

// Reads at increasing offsets until a read returns less than a full buffer. A file of exactly 4096
// bytes takes a second read that returns 0.
[[nodiscard]] Result<std::string> ReadFd(const file::Fd& fd, const std::string& path) {
    std::string text;
    char buf[4096];
    for (;;) {
        QOR_TRY_ASSIGN(size_t n, file::ReadAt(fd.get(), text.size(), buf, sizeof buf, path));
        text.append(buf, n);
        if (n < sizeof buf)
            return text;
    }
}

// A new file of the directory (never one that is there), with exactly the mode.
[[nodiscard]] Status WriteNew(int dirFd, const std::string& dir, const char* name, const std::string& text,
                              mode_t mode) {
    const std::string path = dir + "/" + name;
    // O_EXCL makes the call fail if the name exists, so an existing file is never overwritten.
    file::Fd fd(::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        return SysFail("create", path);
    // The mode given to openat is reduced by the umask; fchmod sets it exactly, so umask 077
    // cannot turn the certificate's 0644 into 0600.
    if (::fchmod(fd.get(), mode) != 0)
        return SysFail("chmod", path);
    return file::WriteAll(fd.get(), text, path);
}

std::string HostName() {
    // The buffer starts zeroed and gethostname is given one byte less, so the name stays
    // terminated even if it is cut short.
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0)
        return "this machine";
    return name;
}

}  // namespace

Result<KeptAuthority> KeepAuthorityIn(const std::string& dir) {
    struct stat st {};
    // lstat shows a link as a link rather than as its target; a missing directory is created with
    // mode 0700.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return SysFail("stat", dir);
        if (::mkdir(dir.c_str(), 0700) != 0)
            return SysFail("mkdir", dir);
    } else if (S_ISLNK(st.st_mode)) {
        return Fail(dir + ": a symbolic link; name the directory itself");
    }
    // O_NOFOLLOW also refuses a link that appears after the lstat; from here on, every check uses
    // this descriptor.
    file::Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) {
        if (errno == ELOOP)
            return Fail(dir + ": a symbolic link; name the directory itself");
        if (errno == ENOTDIR)
            return Fail(dir + ": not a directory");
        return SysFail("open", dir);
    }
    if (::fstat(dirFd.get(), &st) != 0)
        return SysFail("stat", dir);
    QOR_TRY(OwnedByMe(st, dir));
    // 0755 passes, while 0775 or 0757 is refused.
    if ((st.st_mode & 022) != 0) {
        return Fail(dir + ": others can write to it (mode " + Mode(st.st_mode) +
                    "); keep the certificate authority in a directory only you can change (mkdir -m 0700)");
    }

    KeptAuthority kept;
    kept.certificate = dir + "/" + kCertificate;
    const std::string keyPath = dir + "/" + kKey;
    QOR_TRY_ASSIGN(auto cert, OpenMember(dirFd.get(), dir, kCertificate, "certificate"));
    QOR_TRY_ASSIGN(auto key, OpenMember(dirFd.get(), dir, kKey, "key"));
    if (cert && !key)
        return Fail(dir + ": holds " + kCertificate + " but not its key, " + kKey);
    if (key && !cert)
        return Fail(dir + ": holds " + kKey + " but not its certificate, " + kCertificate);

    test::KeyPair pem;
    if (!cert) {
        QOR_TRY_ASSIGN(auto made, test::NewAuthority("qor-pkg-center CA on " + HostName()));
        pem = std::move(made);
        // The key first: a certificate is never there without it.
        QOR_TRY(WriteNew(dirFd.get(), dir, kKey, pem.keyPem, 0600));
        // If the certificate cannot be written, the key is removed so that a later run does not
        // find a key without its certificate and refuse the directory.
        if (auto written = WriteNew(dirFd.get(), dir, kCertificate, pem.certPem, 0644); !written) {
            ::unlinkat(dirFd.get(), kKey, 0);
            return std::unexpected(written.error());
        }
        kept.made = true;
    } else {
        // Both files were opened and checked above, so the text read is exactly what passed those
        // checks.
        QOR_TRY_ASSIGN(auto certPem, ReadFd(*cert, kept.certificate));
        QOR_TRY_ASSIGN(auto keyPem, ReadFd(*key, keyPath));
        pem.certPem = std::move(certPem);
        pem.keyPem = std::move(keyPem);
    }
    QOR_TRY(test::UseAuthority(pem, kept.certificate, keyPath));
    return kept;
}

}  // namespace qor::center
