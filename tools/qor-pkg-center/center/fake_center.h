// The package center as the tool meets it: the cache-update, download, upgrade-list and
// download-record endpoints, the catalogue archive and the package files, over HTTPS (or HTTP) on
// loopback. Answers follow the catalogue and the packages the test published, unless a test sets
// an answer or a fault of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/model/model.h"
#include "tools/qor-pkg-center/center/fake_server.h"

namespace qor::test {

inline constexpr const char* kCacheUpdatePath = "/api/v1/cache/update";
inline constexpr const char* kDownloadPath = "/api/v1/app/download";
inline constexpr const char* kUpdateListPath = "/api/v1/app/update/list";
inline constexpr const char* kDownloadRecordPath = "/api/v1/download_record";
inline constexpr const char* kCacheZipPath = "/files/cache.zip";
inline constexpr const char* kPackagesPath = "/files/packages/";

// The answers to requests for unknown packages or versions. The download endpoint also answers
// kNoSuchVersion when the request's currentQorVersion is below the chosen version's
// minimum_qorvix_version (both non-empty), as a center does for a platform too old.
inline constexpr const char* kNoSuchPackage = "App not found.";
inline constexpr const char* kNoSuchVersion = "The app version is not available.";

struct CenterOptions {
    bool tls = true;
    CertKind cert = CertKind::Good;
    KeyPair customCert;  // PEM; used instead of `cert` when set
    std::string bindAddress = "127.0.0.1";
    int port = 0;
    std::string hostName = "pkgcenter.test";  // host part of BaseUrl()
    bool keepAlive = true;                    // see ServerOptions
    std::function<void(const std::string& line)> accessLog;
};

// A center that serves one request per connection, so that the requests it sees are the client's
// own: never libcurl's second try of a reused connection that a break killed before any answer.
inline CenterOptions OneRequestPerConnection() {
    CenterOptions options;
    options.keepAlive = false;
    return options;
}

// One version of a package on the center.
struct PublishedPackage {
    // What the download endpoint answers for it; the center fills in app_url.
    model::AppInfoStruct info;
    // Served as /files/packages/<fileName>; "<package>_<version>.deb" when empty.
    std::string fileName;
    std::string content;
};

// A whole answer envelope, for endpoints whose computed answer a test wants to replace.
struct Envelope {
    int httpStatus = 200;
    int64_t code = 200;
    std::string message = "Success";
    std::string data = "null";  // any JSON value, as text
};

class FakeCenter : public FakeServer {
  public:
    explicit FakeCenter(CenterOptions options = {});
    ~FakeCenter() override;

    // ---- packages ----
    // Adds a version of a package (replacing the same package and version).
    void Publish(PublishedPackage package);
    void ClearPackages();
    // The address the download endpoint gives for a file.
    std::string PackageUrl(const std::string& fileName) const;
    // Any other file the center should serve: GET path answers the bytes.
    void ServeFile(std::string path, std::string content);
    // What GET / answers, as plain text (for a person with a browser).
    void SetFrontPage(std::string text);

    // ---- catalogue and archive ----
    // Until one of these is called the catalogue is made from the published packages (the newest
    // version of each, origin = BaseUrl()).
    void SetCatalogue(model::CacheFileStruct catalogue);  // an empty origin becomes BaseUrl()
    void SetCatalogueJson(std::string json);              // appcenter.json byte for byte
    std::string CatalogueJson() const;                    // what the archive carries now
    // More entries of cache.zip beside appcenter.json.
    void AddArchiveEntry(std::string name, std::string content);
    // The whole of cache.zip (for instance bytes that are no archive at all).
    void SetArchiveBytes(std::string bytes);
    [[nodiscard]] Result<std::string> ArchiveBytes() const;
    std::string CacheZipUrl() const { return BaseUrl() + kCacheZipPath; }

    // ---- answers ----
    // The cache update's message: "Success" is a full update, anything else a partial one.
    void SetCacheUpdateMessage(std::string message);
    // Replaces the computed answer of one endpoint (method and path) until ClearAnswers().
    void SetAnswer(std::string method, std::string path, Envelope envelope);
    void ClearAnswers();
    // Package files and cache.zip sent chunked, with no Content-Length.
    void SetFilesChunked(bool chunked);
    // The id the next opened download record gets (1 at start).
    void SetNextRecordId(int64_t id);

  private:
    Reply Respond(const LoggedRequest& r);
    Reply Download(const LoggedRequest& r);
    Reply UpdateList(const LoggedRequest& r);
    Reply Archive();
    std::string CatalogueJsonLocked() const;
    [[nodiscard]] Result<std::shared_ptr<const std::string>> ArchiveLocked() const;
    const PublishedPackage* NewestLocked(const std::string& package) const;
    std::string FileNameOf(const PublishedPackage& p) const;

    mutable std::mutex mu_;
    std::vector<PublishedPackage> packages_;                           // their content lives in files_
    std::map<std::string, std::shared_ptr<const std::string>> files_;  // request path -> bytes
    std::string frontPage_ = "qor-pkg package center\n";
    std::optional<model::CacheFileStruct> catalogue_;
    std::optional<std::string> catalogueJson_;
    std::vector<std::pair<std::string, std::string>> archiveExtra_;
    std::optional<std::string> archiveBytes_;
    mutable std::shared_ptr<const std::string> archive_;  // cache.zip as last built
    std::string cacheUpdateMessage_ = "Success";
    std::map<std::pair<std::string, std::string>, Envelope> answers_;
    bool chunked_ = false;
    int64_t nextRecordId_ = 1;
};

// Compares two version texts piece by piece: runs of digits by value, other runs as text.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace qor::test
