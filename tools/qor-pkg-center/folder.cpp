/*
 * Turns a directory of package files into catalogue entries. ReadFolder reads each package file,
 * sorts the files by package name and version, and builds one entry per file, giving each package
 * name an id in that order. KeepFirstOfEachVersion drops repeated package-version pairs, and only
 * then are Depends resolved against the entries left. ParseItem turns one Depends item into a
 * package, a comparison and a version, and Satisfies tests a held version against it. Trouble with
 * single files goes to warn; only an unreadable directory, or one with no package file, fails.
 */
#include "tools/qor-pkg-center/folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include "internal/pkg/model/model.h"
#include "tools/qor-pkg-center/center/fixtures.h"
#include "tools/qor-pkg-center/package_file.h"

namespace qor::center {
namespace {

using test::ControlField;

// "Name <address>" -> "Name".
std::string PersonName(std::string maintainer) {
    // Cuts from the first " <"; a maintainer without one is returned unchanged.
    if (size_t lt = maintainer.find(" <"); lt != std::string::npos)
        maintainer.erase(lt);
    return maintainer;
}

std::string Timestamp(time_t t) {
    // gmtime_r gives UTC, and the 19-character format fits the 32-byte buffer.
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    char buf[32];
    ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// One Depends item, "name (op version)" with Debian's operators, in the tool's terms.
struct Wanted {
    // compare and version stay empty for an item without a parenthesised clause, which Satisfies
    // accepts for any version.
    std::string package, compare, version;
};

std::optional<Wanted> ParseItem(std::string_view item) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    };
    item = trim(item);
    if (item.empty() || item.find('|') != std::string_view::npos)
        return std::nullopt;  // alternatives: no single package to install first
    Wanted w;
    size_t open = item.find('(');
    std::string_view name = trim(item.substr(0, open));
    if (size_t colon = name.find(':'); colon != std::string_view::npos)
        name = name.substr(0, colon);  // an architecture qualifier
    w.package = std::string(name);
    if (open == std::string_view::npos)
        return w;
    std::string_view rel = item.substr(open + 1);
    rel = trim(rel.substr(0, rel.find(')')));
    size_t opEnd = 0;
    // The operator is the leading run of '<', '>' and '=', so "(>= 1.2)" splits into ">=" and
    // "1.2".
    while (opEnd < rel.size() && (rel[opEnd] == '<' || rel[opEnd] == '>' || rel[opEnd] == '='))
        ++opEnd;
    // Debian's strict ">>" and "<<" become ">" and "<", and its inclusive single ">" and "<"
    // become ">=" and "<="; any other run, such as "=>", is absent here and drops the item.
    static const std::map<std::string_view, std::string> kOps = {
        {">=", ">="}, {"<=", "<="}, {">>", ">"}, {"<<", "<"}, {"=", "="}, {">", ">="}, {"<", "<="}};
    auto op = kOps.find(rel.substr(0, opEnd));
    if (op == kOps.end())
        return std::nullopt;
    w.compare = op->second;
    w.version = std::string(trim(rel.substr(opEnd)));
    return w;
}

bool Satisfies(const std::string& have, const Wanted& w) {
    if (w.compare.empty())
        return true;
    const int c = test::CompareVersions(have, w.version);
    if (w.compare == ">=")
        return c >= 0;
    if (w.compare == ">")
        return c > 0;
    if (w.compare == "<=")
        return c <= 0;
    if (w.compare == "<")
        return c < 0;
    // The only other compare ParseItem produces is "=", so the versions must be equal.
    return c == 0;
}

}  // namespace

std::vector<std::string> ListFiles(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            // Skips ".", ".." and hidden names; readdir's order is unspecified, hence the sort. A
            // directory that cannot be opened gives an empty list.
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void KeepFirstOfEachVersion(std::vector<test::PublishedPackage>& packages,
                            const std::function<void(const std::string&)>& warn) {
    std::map<std::pair<std::string, std::string>, std::string> first;  // package and version -> file
    std::erase_if(packages, [&](const test::PublishedPackage& p) {
        // emplace inserts only a new pair, and on a duplicate it points at the earlier file.
        // Because erase_if visits in order, the earlier entry is the one kept.
        auto [at, added] = first.emplace(std::pair(p.info.Package, p.info.AppVersion), p.fileName);
        if (added)
            return false;
        warn(at->second + " and " + p.fileName + " both hold " + p.info.Package + " " + p.info.AppVersion +
             ": serving " + at->second);
        return true;
    });
}

Result<std::vector<test::PublishedPackage>> ReadFolder(const std::string& folder,
                                                       const std::function<void(const std::string&)>& warn) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return SysFail("stat", folder);
    if (!S_ISDIR(st.st_mode))
        return Fail(folder + ": not a directory");
    std::vector<PackageFile> found;
    // Set for any package file name, even one that then fails to read, so a folder whose package
    // files are all unreadable yields an empty list rather than failing.
    bool any = false;
    for (const auto& name : ListFiles(folder)) {
        if (!IsPackageFile(name))
            continue;
        any = true;
        auto one = ReadPackageFile(folder, name);
        if (!one) {
            warn("skipped " + name + ": " + one.error().text);
            continue;
        }
        for (const auto& w : one->warnings)
            warn(name + ": " + w);
        found.push_back(std::move(*one));
    }
    if (!any)
        return Fail(folder + ": no .deb or .qor.gpg file");
    // The catalogue's order: by package name, then version; files of the same package and version
    // stay in name order.
    std::stable_sort(found.begin(), found.end(), [](const PackageFile& a, const PackageFile& b) {
        const std::string pa = ControlField(a.control, "Package"), pb = ControlField(b.control, "Package");
        if (pa != pb)
            return pa < pb;
        return test::CompareVersions(ControlField(a.control, "Version"), ControlField(b.control, "Version")) <
               0;
    });
    std::vector<test::PublishedPackage> published;
    std::map<std::string, int64_t> ids;
    for (PackageFile& f : found) {
        const std::string package = ControlField(f.control, "Package");
        // The new id is ids.size() + 1, taken before the insert. Since found is sorted by package,
        // names get 1, 2, 3… in order, and further versions of a package reuse its id because
        // emplace does not overwrite.
        auto [id, added] = ids.emplace(package, static_cast<int64_t>(ids.size()) + 1);
        (void)added;
        std::string description = ControlField(f.control, "Description");
        // Only the synopsis line is kept; with no newline, find gives npos and the whole text
        // stays.
        description = description.substr(0, description.find('\n'));

        test::PublishedPackage p;
        model::AppInfoStruct& app = p.info;
        app.Id = id->second;
        app.Package = package;
        app.Name = package;
        app.EnName = package;
        app.Description = description;
        app.EnDescription = description;
        app.Author = PersonName(ControlField(f.control, "Maintainer"));
        app.CategoryIds = std::vector<int64_t>{};
        app.UpdateTime = Timestamp(f.mtime);
        app.AppVersion = ControlField(f.control, "Version");
        app.MinimumQorvixVersion = f.minimumPlatform;
        // Bytes to MB at two decimals: 1,000,000 bytes is 0.9537 MB, times 100 rounds to 95,
        // giving 0.95.
        app.AppSize =
            std::round(static_cast<float>(f.content.size()) / (1024.0f * 1024.0f) * 100.0f) / 100.0f;
        app.DependsApps = std::vector<model::DependsAppInfo>{};
        p.fileName = f.fileName;
        p.content = std::move(f.content);
        published.push_back(std::move(p));
    }

    // Duplicates go before dependencies are resolved, so a dependency can only name an entry that
    // is served.
    KeepFirstOfEachVersion(published, warn);

    // Dependencies, now that every entry is known.
    for (test::PublishedPackage& p : published) {
        std::string depends;
        // Published entries keep no control fields, so Depends is found again through the file
        // name, which is unique in the directory.
        for (const PackageFile& f : found) {
            if (f.fileName == p.fileName)
                depends = ControlField(f.control, "Depends");
        }
        size_t at = 0;
        // The "<=" lets the text after the last comma, or the whole text when there is none, be
        // parsed as well. An empty Depends gives one empty item, which ParseItem rejects.
        while (at <= depends.size()) {
            size_t comma = depends.find(',', at);
            if (comma == std::string::npos)
                comma = depends.size();
            auto wanted = ParseItem(std::string_view(depends).substr(at, comma - at));
            at = comma + 1;
            // Items that do not parse, and a package depending on itself, are skipped.
            if (!wanted || wanted->package == p.info.Package)
                continue;
            const test::PublishedPackage* best = nullptr;
            bool held = false;
            // Keeps the newest satisfying version: holding 1.0, 2.0 and 3.0 with "<< 3.0" picks
            // 2.0.
            for (const auto& other : published) {
                if (other.info.Package != wanted->package)
                    continue;
                held = true;
                if (Satisfies(other.info.AppVersion, *wanted) &&
                    (!best || test::CompareVersions(other.info.AppVersion, best->info.AppVersion) > 0))
                    best = &other;
            }
            if (!held)
                continue;  // the system's, for dpkg to see to
            if (!best) {
                warn(p.fileName + " depends on " + wanted->package + " (" + wanted->compare + " " +
                     wanted->version +
                     "), which the folder holds in no such version; left out of its dependencies");
                continue;
            }
            // A Depends without a version is recorded as ">=" on the newest version held.
            p.info.DependsApps->push_back(
                test::DependencyOn(best->info, wanted->compare.empty() ? ">=" : wanted->compare));
        }
    }
    return published;
}

}  // namespace qor::center
