/*
 * Serves an imitation of the package center on top of the shared fake server. Respond routes each
 * request: first to any answer set with SetAnswer, then to the catalogue archive, stored files,
 * and the download, update-list and download-record endpoints. Packages, files, the catalogue and
 * settings all live under mu_, which every setter and handler takes; helpers named ...Locked
 * expect it already held. ArchiveLocked builds the zip lazily and caches it in archive_, so each
 * setter that changes its contents resets that cache. A package's bytes move out of its record
 * into files_ and are shared by every reply that sends them.
 */
#include "tools/qor-pkg-center/center/fake_center.h"

#include <algorithm>
#include <cctype>

#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::test {
namespace {

// data is raw JSON inserted verbatim, and empty becomes null; only message is escaped. For
// example, EnvelopeJson(200, "{}", "Success") gives {"code":200,"data":{},"message":"Success"}.
std::string EnvelopeJson(int64_t code, std::string_view data, std::string_view message) {
    std::string out = "{\"code\":" + std::to_string(code) + ",\"data\":";
    out.append(data.empty() ? std::string_view("null") : data);
    out += ",\"message\":";
    model::AppendJsonString(out, message);
    out += "}";
    return out;
}

Reply EnvelopeReply(const Envelope& e) {
    return Reply::Text(e.httpStatus, EnvelopeJson(e.code, e.data, e.message), "application/json");
}

Reply Ok(std::string data) {
    return EnvelopeReply(Envelope{200, 200, "Success", std::move(data)});
}

// Refusals travel as HTTP 200 with the reason in the envelope's code. Refuse(404, ...) is a 200
// reply whose body says code 404.
Reply Refuse(int64_t code, std::string message) {
    return EnvelopeReply(Envelope{200, code, std::move(message), "null"});
}

// Keeps letters, digits, '-', '.', '_', '~' and '+', and writes every other byte as %XX in
// uppercase hex. For example, "a b_1+2.deb" becomes "a%20b_1+2.deb".
std::string PercentEncode(std::string_view s) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// Compares alternating runs of digits and non-digits and returns -1, 0 or 1. For example, "1.10"
// against "1.9" matches on "1" and ".", then finds "10" longer than "9", so it returns 1.
int CompareVersions(std::string_view a, std::string_view b) {
    auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    // The next run of digits or of other characters.
    auto next = [&](std::string_view& s) {
        // n starts at 1, which is safe because the loop below calls next only on non-empty views.
        size_t n = 1;
        while (n < s.size() && isDigit(s[n]) == isDigit(s[0]))
            ++n;
        auto run = s.substr(0, n);
        s.remove_prefix(n);
        return run;
    };
    while (!a.empty() && !b.empty()) {
        auto x = next(a), y = next(b);
        bool nx = isDigit(x[0]), ny = isDigit(y[0]);
        // A number outranks text at the same place: "1.0.1" is newer than "1.0.a".
        if (nx != ny)
            return nx ? 1 : -1;
        if (nx) {
            // Leading zeros are dropped while keeping one digit, so "007" equals "7". The longer
            // number is then the larger.
            while (x.size() > 1 && x[0] == '0')
                x.remove_prefix(1);
            while (y.size() > 1 && y[0] == '0')
                y.remove_prefix(1);
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
        }
        // Numbers of equal length compare by text, which matches their value; text runs compare
        // byte by byte.
        if (int c = x.compare(y); c != 0)
            return c < 0 ? -1 : 1;
    }
    // A version that goes on is the newer one ("1.0.1" after "1.0").
    return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
}

FakeCenter::FakeCenter(CenterOptions options) {
    ServerOptions so;
    so.tls = options.tls;
    so.cert = options.cert;
    so.customCert = std::move(options.customCert);
    so.bindAddress = std::move(options.bindAddress);
    so.port = options.port;
    so.hostName = std::move(options.hostName);
    so.keepAlive = options.keepAlive;
    so.accessLog = std::move(options.accessLog);
    (void)Start(std::move(so), [this](const LoggedRequest& r) { return Respond(r); });
}

FakeCenter::~FakeCenter() {
    Stop();
}

void FakeCenter::Publish(PublishedPackage package) {
    std::lock_guard lock(mu_);
    // archive_ is reset because the catalogue built from packages_ goes into the archive.
    archive_.reset();
    auto same = [&](const PublishedPackage& p) {
        return p.info.Package == package.info.Package && p.info.AppVersion == package.info.AppVersion;
    };
    for (const auto& p : packages_) {
        // A replaced version's file is removed under its own name, which may differ from the new
        // one's when fileName is set.
        if (same(p))
            files_.erase(kPackagesPath + FileNameOf(p));
    }
    std::erase_if(packages_, same);
    // The bytes are kept once and shared by every answer that sends them.
    files_[kPackagesPath + FileNameOf(package)] =
        std::make_shared<const std::string>(std::move(package.content));
    package.content.clear();
    packages_.push_back(std::move(package));
}

void FakeCenter::ClearPackages() {
    std::lock_guard lock(mu_);
    archive_.reset();
    for (const auto& p : packages_)
        files_.erase(kPackagesPath + FileNameOf(p));
    packages_.clear();
}

// Only the file name is encoded; the base URL and the path are used as they are.
std::string FakeCenter::PackageUrl(const std::string& fileName) const {
    return BaseUrl() + kPackagesPath + PercentEncode(fileName);
}

void FakeCenter::ServeFile(std::string path, std::string content) {
    std::lock_guard lock(mu_);
    files_[std::move(path)] = std::make_shared<const std::string>(std::move(content));
}

void FakeCenter::SetFrontPage(std::string text) {
    std::lock_guard lock(mu_);
    frontPage_ = std::move(text);
}

// The struct also drops any raw JSON set before, which would otherwise take precedence.
void FakeCenter::SetCatalogue(model::CacheFileStruct catalogue) {
    std::lock_guard lock(mu_);
    archive_.reset();
    catalogue_ = std::move(catalogue);
    catalogueJson_.reset();
}

// catalogue_ is kept but ignored for as long as raw JSON is set.
void FakeCenter::SetCatalogueJson(std::string json) {
    std::lock_guard lock(mu_);
    archive_.reset();
    catalogueJson_ = std::move(json);
}

std::string FakeCenter::CatalogueJson() const {
    std::lock_guard lock(mu_);
    return CatalogueJsonLocked();
}

void FakeCenter::AddArchiveEntry(std::string name, std::string content) {
    std::lock_guard lock(mu_);
    archive_.reset();
    archiveExtra_.emplace_back(std::move(name), std::move(content));
}

// Raw bytes stand in for the whole built zip, including its catalogue and added entries.
void FakeCenter::SetArchiveBytes(std::string bytes) {
    std::lock_guard lock(mu_);
    archive_.reset();
    archiveBytes_ = std::move(bytes);
}

Result<std::string> FakeCenter::ArchiveBytes() const {
    std::lock_guard lock(mu_);
    QOR_TRY_ASSIGN(auto bytes, ArchiveLocked());
    return *bytes;
}

// Needs mu_ held. A failed build is not cached, so the next request tries again.
Result<std::shared_ptr<const std::string>> FakeCenter::ArchiveLocked() const {
    // Built once per change: a large catalogue takes a while to compress.
    if (archive_)
        return archive_;
    if (archiveBytes_) {
        archive_ = std::make_shared<const std::string>(*archiveBytes_);
        return archive_;
    }
    // appcenter.json comes first, then the added entries in the order they were added.
    ZipBuilder zip;
    zip.File("appcenter.json", CatalogueJsonLocked());
    for (const auto& [name, content] : archiveExtra_)
        zip.File(name, content);
    QOR_TRY_ASSIGN(auto bytes, zip.Build());
    archive_ = std::make_shared<const std::string>(std::move(bytes));
    return archive_;
}

void FakeCenter::SetCacheUpdateMessage(std::string message) {
    std::lock_guard lock(mu_);
    cacheUpdateMessage_ = std::move(message);
}

void FakeCenter::SetAnswer(std::string method, std::string path, Envelope envelope) {
    std::lock_guard lock(mu_);
    answers_[{std::move(method), std::move(path)}] = std::move(envelope);
}

void FakeCenter::ClearAnswers() {
    std::lock_guard lock(mu_);
    answers_.clear();
}

void FakeCenter::SetFilesChunked(bool chunked) {
    std::lock_guard lock(mu_);
    chunked_ = chunked;
}

void FakeCenter::SetNextRecordId(int64_t id) {
    std::lock_guard lock(mu_);
    nextRecordId_ = id;
}

std::string FakeCenter::FileNameOf(const PublishedPackage& p) const {
    if (!p.fileName.empty())
        return p.fileName;
    return p.info.Package + "_" + p.info.AppVersion + ".deb";
}

const PublishedPackage* FakeCenter::NewestLocked(const std::string& package) const {
    const PublishedPackage* best = nullptr;
    for (const auto& p : packages_) {
        if (p.info.Package != package)
            continue;
        // Only a strictly newer version replaces best. Among equal versions, such as "1.0" and
        // "1.00", the one published first wins.
        if (!best || CompareVersions(p.info.AppVersion, best->info.AppVersion) > 0)
            best = &p;
    }
    return best;
}

// Raw JSON comes first. Otherwise a set struct is used, with Origin filled in from BaseUrl when
// empty. Otherwise the catalogue is built from the published packages.
std::string FakeCenter::CatalogueJsonLocked() const {
    if (catalogueJson_)
        return *catalogueJson_;
    if (catalogue_) {
        if (!catalogue_->Origin.empty())
            return model::Encode(*catalogue_);
        model::CacheFileStruct c = *catalogue_;
        c.Origin = BaseUrl();
        return model::Encode(c);
    }
    model::CacheFileStruct c;
    c.Origin = BaseUrl();
    // Categories and Apps are set to empty lists rather than left unset, even when nothing is
    // published.
    c.Categories.emplace();
    c.Apps.emplace();
    for (const auto& p : packages_) {
        const PublishedPackage* newest = NewestLocked(p.info.Package);
        bool listed = std::any_of(c.Apps->begin(), c.Apps->end(),
                                  [&](const model::AppInfoStruct& a) { return a.Package == p.info.Package; });
        // Each package appears once, as its newest version, at the position where that version was
        // published.
        if (newest != &p || listed)
            continue;
        model::AppInfoStruct entry = p.info;
        // The listing carries no AppUrl; Download fills it in.
        entry.AppUrl.clear();
        c.Apps->push_back(std::move(entry));
    }
    return model::Encode(c);
}

Reply FakeCenter::Archive() {
    std::lock_guard lock(mu_);
    auto bytes = ArchiveLocked();
    if (!bytes)
        return Reply::Text(500, bytes.error().text + "\n");
    Reply r;
    r.contentType = "application/zip";
    r.body = std::move(*bytes);
    r.chunked = chunked_;
    return r;
}

Reply FakeCenter::Download(const LoggedRequest& r) {
    model::QorPkgRequest req;
    if (auto s = model::Decode(r.body, req); !s)
        return Refuse(400, "Invalid request: " + s.error().text);
    std::lock_guard lock(mu_);
    const PublishedPackage* chosen = nullptr;
    // known separates an unknown package (code 404) from a known package without a suitable
    // version (code 400).
    bool known = false;
    for (const auto& p : packages_) {
        if (p.info.Package != req.PackageName)
            continue;
        known = true;
        // With ExpectVersion set, only that version qualifies; otherwise the newest one wins.
        if (!req.ExpectVersion.empty() && p.info.AppVersion != req.ExpectVersion)
            continue;
        if (!chosen || CompareVersions(p.info.AppVersion, chosen->info.AppVersion) > 0)
            chosen = &p;
    }
    if (!known)
        return Refuse(404, kNoSuchPackage);
    if (!chosen)
        return Refuse(400, kNoSuchVersion);
    const std::string& needs = chosen->info.MinimumQorvixVersion;
    // Skipped when either side is empty. For example, needs "2.1" with current "2.0.5" compares -1
    // at the second number, so the request is refused. An older version is not offered instead.
    if (!needs.empty() && !req.CurrentQorVersion.empty() &&
        CompareVersions(req.CurrentQorVersion, needs) < 0) {
        return Refuse(400, kNoSuchVersion);
    }
    model::AppInfoStruct info = chosen->info;
    info.AppUrl = PackageUrl(FileNameOf(*chosen));
    return Ok(model::Encode(info));
}

Reply FakeCenter::UpdateList(const LoggedRequest& r) {
    model::QorPkgUpgradeRequest req;
    if (auto s = model::Decode(r.body, req); !s)
        return Refuse(400, "Invalid request: " + s.error().text);
    std::lock_guard lock(mu_);
    std::optional<std::vector<model::QorServerUpgradedListResponse>> list;
    // Engaged from the start, so Encode receives a list even when nothing is newer.
    list.emplace();
    // A missing AppInfos counts as no installed packages.
    for (const auto& installed : req.AppInfos.value_or(std::vector<model::QorStatusInfo>{})) {
        const PublishedPackage* newest = NewestLocked(installed.PackageName);
        // Only a strictly newer version counts; packages the center does not have are left out.
        if (newest && CompareVersions(newest->info.AppVersion, installed.PackageVersion) > 0) {
            list->push_back({installed.PackageName, installed.PackageVersion, newest->info.AppVersion});
        }
    }
    return Ok(model::Encode(list));
}

Reply FakeCenter::Respond(const LoggedRequest& r) {
    {
        // This block releases mu_ before routing, because Archive and the other handlers lock it
        // again and std::mutex is not recursive.
        std::lock_guard lock(mu_);
        // An answer set for this exact method and path overrides every built-in route.
        if (auto it = answers_.find({r.method, r.path}); it != answers_.end())
            return EnvelopeReply(it->second);
    }
    if (r.method == "GET" || r.method == "HEAD") {
        if (r.path == kCacheZipPath)
            return Archive();
        std::lock_guard lock(mu_);
        if (auto it = files_.find(r.path); it != files_.end()) {
            Reply reply;
            reply.contentType = "application/octet-stream";
            reply.body = it->second;
            reply.chunked = chunked_;
            return reply;
        }
        // A missing file under /files/ gets a 404; any other unknown GET or HEAD path gets the
        // front page.
        if (r.path.starts_with("/files/"))
            return Reply::Text(404, "404 page not found\n");
        return Reply::Text(200, frontPage_, "text/plain; charset=utf-8");
    }
    if (r.method == "POST" && r.path == kCacheUpdatePath) {
        std::string data;
        // CacheZipUrl is read before mu_ is taken, and the data is that URL as a JSON string.
        model::AppendJsonString(data, CacheZipUrl());
        std::lock_guard lock(mu_);
        return EnvelopeReply(Envelope{200, 200, cacheUpdateMessage_, data});
    }
    if (r.method == "POST" && r.path == kDownloadPath)
        return Download(r);
    if (r.method == "POST" && r.path == kUpdateListPath)
        return UpdateList(r);
    if (r.method == "POST" && r.path == kDownloadRecordPath) {
        std::lock_guard lock(mu_);
        // Each record POST gets the current value and advances it, starting from whatever
        // SetNextRecordId last set.
        return Ok(std::to_string(nextRecordId_++));
    }
    if (r.method == "PUT" && r.path == kDownloadRecordPath)
        return Ok("null");
    // Unknown routes get HTTP 404 and an envelope with code 404.
    return EnvelopeReply(Envelope{404, 404, "Not Found", "null"});
}

}  // namespace qor::test
