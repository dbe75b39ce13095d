/*
 * Reads dpkg's administrative directory. A package's state comes from the status file and then
 * from each journal file under updates, with later paragraphs replacing earlier ones for the same
 * architecture. IsRecordOf recognises a package's files in the info directory by their names.
 * DatabaseLock takes the frontend lock and then the database lock, and holds both.
 */
#include "internal/pkg/dpkg/database.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

namespace qor::dpkg {
namespace {

// The files dpkg keeps per package in its info directory: the control members a package may bring
// and those dpkg writes itself (the file list, and its new one while dpkg replaces it).
constexpr std::string_view kRecordSuffixes[] = {
    "list",   "list-new", "md5sums",   "conffiles", "preinst", "postinst", "prerm",
    "postrm", "config",   "templates", "shlibs",    "symbols", "triggers", "clilibs",
};

// Accepts only lowercase letters, digits and hyphens, as in amd64; an empty name is refused.
bool IsArchitecture(std::string_view arch) {
    return !arch.empty() && std::all_of(arch.begin(), arch.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Matches the field name regardless of case and requires the colon right after it, so Package-Type
// does not match Package. The value is trimmed of blanks and of a trailing carriage return. When
// the line does not match, value is left untouched.
bool FieldIs(std::string_view line, std::string_view name, std::string_view* value) {
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        ::strncasecmp(line.data(), name.data(), name.size()) != 0)
        return false;
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.remove_suffix(1);
    *value = v;
    return true;
}

// The first and the last word of a Status field ("want flag state").
void TakeStatus(std::string_view status, Entry* entry) {
    // For "install ok installed", want is "install" and state is "installed". With no blank in the
    // field, both are the whole field.
    const size_t first = status.find_first_of(" \t"), last = status.find_last_of(" \t");
    entry->want = std::string(status.substr(0, first));
    entry->state = std::string(last == std::string_view::npos ? status : status.substr(last + 1));
}

// Reads the paragraphs of text, each entry of package (by architecture) put into entries, a later
// one in place of an earlier.
void TakeEntries(std::string_view text, std::string_view package, std::map<std::string, Entry>* entries) {
    std::string_view name, arch, status;
    bool hasStatus = false;
    // Runs at each blank line and once after the text, so the last paragraph counts without a
    // trailing blank line. A paragraph without Status, or one for another package, is dropped.
    auto end = [&] {
        if (name == package && hasStatus) {
            Entry& entry = (*entries)[std::string(arch)];
            entry.arch = std::string(arch);
            TakeStatus(status, &entry);
        }
        name = arch = status = {};
        hasStatus = false;
    };
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.empty() || line == "\r") {
            end();
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t')
            continue;  // a field's continuation
        std::string_view value;
        if (FieldIs(line, "Package", &value))
            name = value;
        else if (FieldIs(line, "Architecture", &value))
            arch = value;
        else if (FieldIs(line, "Status", &value))
            status = value, hasStatus = true;
    }
    end();
}

// One of dpkg's lock files, locked for writing without waiting, as dpkg locks it.
[[nodiscard]] Result<file::Fd> LockFile(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link in the lock file's place fail the open instead of being
    // followed.
    QOR_TRY_ASSIGN(auto fd, file::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0640));
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK fails at once when another process holds the lock. The zeroed length covers the
    // whole file.
    if (::fcntl(fd.get(), F_SETLK, &lock) != 0)
        return SysFail("lock", path);
    return fd;
}

}  // namespace

bool IsRecordOf(std::string_view entry, std::string_view package) {
    if (package.empty() || !entry.starts_with(package))
        return false;
    entry.remove_prefix(package.size());
    const size_t dot = entry.find('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string_view qualifier = entry.substr(0, dot), suffix = entry.substr(dot + 1);
    // The qualifier is either empty (foo.list) or a ':' followed by an architecture
    // (foo:amd64.list). Anything else is refused, such as foo-dev.list when the package asked for
    // is foo.
    if (!qualifier.empty() && !(qualifier.front() == ':' && IsArchitecture(qualifier.substr(1))))
        return false;
    return std::find(std::begin(kRecordSuffixes), std::end(kRecordSuffixes), suffix) !=
           std::end(kRecordSuffixes);
}

Result<std::vector<Entry>> PackageEntries(const std::string& adminDir, std::string_view package) {
    std::map<std::string, Entry> entries;  // by architecture
    auto status = file::ReadAll(adminDir + "/status");
    // A missing status file counts as no entries; any other read error is returned.
    if (!status && status.error().sys != ENOENT)
        return std::unexpected(status.error());
    if (status)
        TakeEntries(*status, package, &entries);
    // The journal: entries dpkg wrote since it last merged them, in the order it wrote them.
    auto journal = file::ReadDirFileNames(adminDir + "/updates");
    if (!journal && journal.error().sys != ENOENT)
        return std::unexpected(journal.error());
    std::vector<std::string> names;
    for (const std::string& name : journal.value_or(std::vector<std::string>{})) {
        // Only names made entirely of digits count as journal files.
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            names.push_back(name);
    }
    // Orders the names numerically without parsing them: shorter names come first, so 9 sorts
    // before 10.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string& name : names) {
        // A journal file that cannot be read fails the whole query.
        QOR_TRY_ASSIGN(auto text, file::ReadAll(adminDir + "/updates/" + name));
        TakeEntries(text, package, &entries);
    }
    std::vector<Entry> all;
    for (auto& [arch, entry] : entries)
        all.push_back(std::move(entry));
    return all;
}

Result<std::string> PackageState(const std::string& adminDir, std::string_view package) {
    QOR_TRY_ASSIGN(auto entries, PackageEntries(adminDir, package));
    // Entries come in architecture-name order, and the first whose state is not not-installed
    // decides. With no entries at all, the answer is not-installed.
    for (const Entry& entry : entries) {
        if (entry.state != "not-installed")
            return entry.state;
    }
    return std::string("not-installed");
}

Result<DatabaseLock> DatabaseLock::Take(const std::string& adminDir) {
    // The frontend lock comes first, then the database lock. If another process holds either one,
    // Take fails.
    QOR_TRY_ASSIGN(auto frontend, LockFile(adminDir + "/lock-frontend"));
    QOR_TRY_ASSIGN(auto database, LockFile(adminDir + "/lock"));
    return DatabaseLock(std::move(frontend), std::move(database));
}

}  // namespace qor::dpkg
