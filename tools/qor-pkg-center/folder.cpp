#include "tools/qor-pkg-center/folder.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "internal/pkg/model/model.h"
#include "internal/pkg/util/scope.h"
#include "tools/qor-pkg-center/center/fixtures.h"
#include "tools/qor-pkg-center/center/packages.h"

namespace qor::center {
namespace {

namespace fs = std::filesystem;

// One package file of the folder, read.
struct Found {
    std::string fileName;
    std::string content;
    test::ControlFields control;
    std::string minimumPlatform;  // a sealed package's requirement, empty for a .deb
    time_t mtime = 0;
};

std::string Field(const test::ControlFields& control, const std::string& name) {
    auto it = control.find(name);
    return it == control.end() ? "" : it->second;
}

// "Name <address>" -> "Name".
std::string PersonName(std::string maintainer) {
    if (size_t lt = maintainer.find(" <"); lt != std::string::npos)
        maintainer.erase(lt);
    return maintainer;
}

std::string Timestamp(time_t t) {
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    char buf[32];
    ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The control fields of a sealed package's inner .deb, and its minimum platform version.
[[nodiscard]] Status ReadSealed(const std::string& path, Found& found) {
    QOR_TRY_ASSIGN(auto members, test::OpenQorGpg(path));
    const std::pair<std::string, std::string>* deb = nullptr;
    for (const auto& m : members) {
        if (m.first.ends_with(".deb")) {
            if (deb)
                return Fail(path + ": holds more than one Debian package");
            deb = &m;
        }
    }
    if (!deb)
        return Fail(path + ": holds no Debian package");
    char tmpl[] = "/tmp/qor-pkg-center.XXXXXX";
    if (!::mkdtemp(tmpl))
        return SysFail("mkdtemp", tmpl);
    const std::string scratch = tmpl;
    qor::util::ScopeExit remove([&scratch] {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    });
    QOR_TRY(test::WriteWholeFile(scratch + "/inner.deb", deb->second, 0600));
    auto control = test::ReadDebControl(scratch + "/inner.deb");
    if (!control)
        return Fail(path + ": " + control.error().text);
    found.control = std::move(*control);
    const std::string requirements = Field(found.control, "Package") + ".json";
    for (const auto& m : members) {
        if (m.first == requirements) {
            model::QorAppPtfInfo info;
            if (auto s = model::Decode(m.second, info); !s)
                return Fail(path + ": " + requirements + ": " + s.error().text);
            found.minimumPlatform = info.MinQorvixVersion;
        }
    }
    return {};
}

[[nodiscard]] Result<Found> ReadPackage(const std::string& folder, const std::string& name) {
    Found found;
    found.fileName = name;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return SysFail("stat", path);
    found.mtime = st.st_mtime;
    QOR_TRY_ASSIGN(auto content, test::ReadWholeFile(path));
    found.content = std::move(content);
    if (name.ends_with(".deb")) {
        QOR_TRY_ASSIGN(auto control, test::ReadDebControl(path));
        found.control = std::move(control);
    } else {
        QOR_TRY(ReadSealed(path, found));
    }
    return found;
}

// One Depends item, "name (op version)" with Debian's operators, in the tool's terms.
struct Wanted {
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
    while (opEnd < rel.size() && (rel[opEnd] == '<' || rel[opEnd] == '>' || rel[opEnd] == '='))
        ++opEnd;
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
    return c == 0;
}

}  // namespace

bool IsPackageFile(std::string_view name) {
    return name.ends_with(".deb") || name.ends_with(".qor.gpg");
}

std::vector<std::string> ListFiles(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::vector<test::PublishedPackage>> ReadFolder(const std::string& folder,
                                                       const std::function<void(const std::string&)>& warn) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return SysFail("stat", folder);
    if (!S_ISDIR(st.st_mode))
        return Fail(folder + ": not a directory");
    std::vector<Found> found;
    for (const auto& name : ListFiles(folder)) {
        if (!IsPackageFile(name))
            continue;
        QOR_TRY_ASSIGN(auto one, ReadPackage(folder, name));
        found.push_back(std::move(one));
    }
    if (found.empty())
        return Fail(folder + ": no .deb or .qor.gpg file");
    // The catalogue's order: by package name, then version.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        const std::string pa = Field(a.control, "Package"), pb = Field(b.control, "Package");
        if (pa != pb)
            return pa < pb;
        return test::CompareVersions(Field(a.control, "Version"), Field(b.control, "Version")) < 0;
    });

    std::vector<test::PublishedPackage> published;
    std::map<std::string, int64_t> ids;
    for (const Found& f : found) {
        const std::string package = Field(f.control, "Package");
        auto [id, added] = ids.emplace(package, static_cast<int64_t>(ids.size()) + 1);
        (void)added;
        std::string description = Field(f.control, "Description");
        description = description.substr(0, description.find('\n'));

        test::PublishedPackage p;
        model::AppInfoStruct& app = p.info;
        app.Id = id->second;
        app.Package = package;
        app.Name = package;
        app.EnName = package;
        app.Description = description;
        app.EnDescription = description;
        app.Author = PersonName(Field(f.control, "Maintainer"));
        app.CategoryIds = std::vector<int64_t>{};
        app.UpdateTime = Timestamp(f.mtime);
        app.AppVersion = Field(f.control, "Version");
        app.MinimumQorvixVersion = f.minimumPlatform;
        app.AppSize =
            std::round(static_cast<float>(f.content.size()) / (1024.0f * 1024.0f) * 100.0f) / 100.0f;
        app.DependsApps = std::vector<model::DependsAppInfo>{};
        p.fileName = f.fileName;
        p.content = f.content;
        published.push_back(std::move(p));
    }

    // Dependencies, now that every entry is known.
    for (test::PublishedPackage& p : published) {
        std::string depends;
        for (const Found& f : found) {
            if (f.fileName == p.fileName)
                depends = Field(f.control, "Depends");
        }
        size_t at = 0;
        while (at <= depends.size()) {
            size_t comma = depends.find(',', at);
            if (comma == std::string::npos)
                comma = depends.size();
            auto wanted = ParseItem(std::string_view(depends).substr(at, comma - at));
            at = comma + 1;
            if (!wanted || wanted->package == p.info.Package)
                continue;
            const test::PublishedPackage* best = nullptr;
            bool held = false;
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
            p.info.DependsApps->push_back(
                test::DependencyOn(best->info, wanted->compare.empty() ? ">=" : wanted->compare));
        }
    }
    return published;
}

}  // namespace qor::center
