// The places root relies on: checked to be root's alone before root reads, runs or writes there,
// and put right where an earlier set-up left them open to other users. What is put right is said in
// the info log only; what cannot be is refused with an error that names the path and the reason.
#pragma once

#include <string>

#include "internal/pkg/error/error.h"
#include "internal/pkg/file/file.h"

namespace qor::file {

// True when the process has root's powers. Only then are places checked and put right: for anyone
// else they hold nothing that is trusted beyond that user.
bool RunningAsRoot();

// A directory root keeps what only it may change (the state directory, the applications' records,
// /etc/apt). Missing, or not run by root: nothing to do. Root's own real directory that group or
// others may write to loses that write access. A symbolic link, or anything of another user's, is
// refused; root's own file in its place is left to fail whatever needs the directory.
[[nodiscard]] Status KeepDirRootsOwn(const std::string& path);

// What becomes of a file root cannot trust.
enum class Stranger {
    kRefuse,  // the error says what it is: the user must look (the source list is set up by hand)
    kRemove,  // removed, with a note: the file is the tool's to make again (the catalogue)
};

// A file root trusts. Missing, or not run by root: nothing to do. Root's own regular file that
// group and others cannot write is kept. A symbolic link is followed only when root made it.
// Anything else (another user's file, one others could write, another user's link, anything but a
// regular file) may say what another user chose: it is a stranger, never made root's.
[[nodiscard]] Status KeepFileRootsOwn(const std::string& path, Stranger stranger);

// Opens, for appending, the log that every user's commands write (mode 0666) in root's state
// directory. Whatever is not a plain file there (a link, a second name of another file, a
// directory, a pipe) is replaced by a new one; another user's file becomes root's.
[[nodiscard]] Result<Fd> OpenSharedLog(const std::string& path);

// Makes /temp (0755) and /temp/qor-pkg (01777, sticky: nobody else can rename or delete what root
// puts there) when they are missing. /temp must be root's and either closed to others or sticky;
// /temp/qor-pkg must be root's real directory: another user's (or a link) is moved aside and made
// anew, and one open to others without the sticky bit gets it.
[[nodiscard]] Status EnsureTempDir();

// Makes a work directory below /temp/qor-pkg for root alone (0700). It must be new: an existing
// one is never used.
[[nodiscard]] Status MakeWorkDir(const std::string& path);

// True when something that is not root's own real directory stands at /temp/qor-pkg: what lies
// there is nobody's to clear but its owner's.
bool TempDirIsSomeoneElses();

}  // namespace qor::file
