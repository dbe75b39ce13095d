// Builders of the files tests feed the tool: catalogues, zip archives and the platform information file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/paths/paths.h"

namespace qor::test {

// ---- files ----

// True inside the throw-away sandbox of the tests (QOR_SANDBOX=1).
bool InSandbox();
// Writes the whole content to a file created or truncated with the mode; a symbolic link at the
// path is not followed.
[[nodiscard]] Status WriteWholeFile(const std::string& path, std::string_view content, unsigned mode = 0644);
// The whole content of a file.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

// A private directory under /tmp (mode 0700), removed with all in it, whatever its content made of
// the modes of its own directories.
class PrivateDir {
  public:
    explicit PrivateDir(const std::string& prefix = "qor-scratch");
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// ---- catalogues ----

struct CatalogueSpec {
    size_t apps = 10;
    std::string origin;          // written as given
    std::string prefix = "app";  // package names: <prefix>-00001, <prefix>-00002, ...
    bool chinese = false;        // names, descriptions and tips in Chinese
    size_t categories = 5;
    int64_t firstId = 1;
};

// One filled catalogue entry (every text field set, no dependencies, no app_url).
model::AppInfoStruct MakeApp(int64_t id, std::string package, std::string version);

// A catalogue of wanted.apps entries; quick enough for 20,000 apps.
model::CacheFileStruct MakeCatalogue(const CatalogueSpec& wanted);
std::string MakeCatalogueJson(const CatalogueSpec& wanted);

// The dependency record that names an entry (its id, package and version).
model::DependsAppInfo DependencyOn(const model::AppInfoStruct& app, std::string compare = ">=");

// ---- zip archives ----

class ZipBuilder {
  public:
    // A file entry; the name is stored byte for byte, flagged UTF-8 only when it is non-ASCII UTF-8.
    ZipBuilder& File(std::string name, std::string content, unsigned mode = 0644);
    // A file entry whose name bytes are never flagged UTF-8 (names in a legacy code page, GB18030).
    ZipBuilder& RawNameFile(std::string nameBytes, std::string content, unsigned mode = 0644);
    // A directory entry ("dir/").
    ZipBuilder& Directory(std::string name, unsigned mode = 0755);
    // A symbolic link entry pointing at target.
    ZipBuilder& Symlink(std::string name, std::string target);

    bool Empty() const { return entries_.empty(); }
    // The archive's bytes.
    [[nodiscard]] Result<std::string> Build() const;
    [[nodiscard]] Status WriteTo(const std::string& path) const;

  private:
    struct Entry {
        enum class Kind { File, Dir, Link } kind;
        std::string name, content;
        unsigned mode;
        bool raw;
    };
    std::vector<Entry> entries_;
};

// One entry of an archive as read back.
struct ZipEntryInfo {
    std::string name;         // the stored bytes
    std::string decodedName;  // as a strict reader decodes it: CP437 unless flagged UTF-8
    std::string content;
    unsigned mode = 0;  // type and permission bits, when stored the Unix way
};
[[nodiscard]] Result<std::vector<ZipEntryInfo>> ReadZip(const std::string& bytes);

// n bytes no compressor shrinks (the same for the same seed), so a file is as large on the wire
// as on disk.
std::string Incompressible(size_t n, uint64_t seed = 1);

// A UTF-8 text in GB18030 bytes (for entry names the way a Chinese Windows zip tool writes them).
[[nodiscard]] Result<std::string> ToGb18030(std::string_view utf8);

// ---- platform information ----

// Plausible platform values.
model::QorSysPtfInfo SamplePlatform();
// The record as the platform writes it (its JSON object).
std::string PlatformJson(const model::QorSysPtfInfo& info);
// The file's line: Base64 of the AES-128-CBC ciphertext of the plaintext, with the tool's key and IV.
std::string PlatformInfoLine(std::string_view plaintext);
// Writes the line (and a line feed) to the path, creating its directory. The machine's own path
// is only written inside the sandbox; the one below a test's own root (paths::Get()) anywhere.
[[nodiscard]] Status WritePlatformInfo(std::string_view plaintext,
                                       const std::string& path = paths::Get().platformInfo);

}  // namespace qor::test
