// What the tool may know of dpkg's database without dpkg: which files of its info directory are one
// package's records, what state dpkg gives a package, and dpkg's own lock, held while the tool
// touches the records so that no dpkg changes them meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/pkg/file/file.h"

namespace qor::dpkg {

// True when entry (a name in the info directory) is a record of package: "<package>.<suffix>" or
// "<package>:<arch>.<suffix>" with one of dpkg's record suffixes. A package whose name begins with
// package's and a dot ("demo" and "demo.tools") owns records of its own that never match.
bool IsRecordOf(std::string_view entry, std::string_view package);

// What dpkg's database says of one architecture's package: the selection ("install", "hold",
// "deinstall", "purge") and the state ("installed", "half-installed", "config-files", ...).
struct Entry {
    std::string arch;  // empty when the entry names none
    std::string want;
    std::string state;
};

// Every entry of package in adminDir, one per architecture, as dpkg would read them: the status
// file, then the journal of changes not yet merged into it (updates/).
[[nodiscard]] Result<std::vector<Entry>> PackageEntries(const std::string& adminDir,
                                                        std::string_view package);

// The state dpkg's database gives package (of any architecture) in adminDir: "not-installed" when
// no entry says otherwise, else the entry's state word.
[[nodiscard]] Result<std::string> PackageState(const std::string& adminDir, std::string_view package);

// dpkg's locks of adminDir (the front end's, then the database's), as dpkg takes them, held while
// the value lives. Fails when another process holds either.
class DatabaseLock {
  public:
    [[nodiscard]] static Result<DatabaseLock> Take(const std::string& adminDir);

  private:
    DatabaseLock(file::Fd frontend, file::Fd database)
        : frontend_(std::move(frontend)), database_(std::move(database)) {}
    file::Fd frontend_, database_;
};

}  // namespace qor::dpkg
