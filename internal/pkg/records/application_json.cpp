#include "internal/pkg/records/application_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/model/record_reader.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/util/eintr.h"
#include "internal/pkg/util/path.h"

namespace qor::model {

template <>
const Schema& SchemaOf<records::ApplicationJson>() {
    using R = records::ApplicationJson;
    static constexpr FieldDesc kFields[] = {
        Field<&R::Package>("package"),
        Field<&R::Name>("name"),
        Field<&R::Version>("version"),
        Field<&R::Size>("size"),
        Field<&R::Author>("author"),
        Field<&R::Icon>("icon"),
        Field<&R::Description>("description"),
        Field<&R::DesktopDefault>("desktop_default"),
        Field<&R::Gui>("gui"),
        Field<&R::ScriptPath>("script_path"),
        Field<&R::Port>("port"),
        Field<&R::MinimumQorvixVersion>("minimum_qorvix_version"),
    };
    static constexpr Schema kSchema{"ApplicationJson", kFields};
    return kSchema;
}

}  // namespace qor::model

namespace qor::records {
namespace {

// The first byte that is not JSON white space, 0 when there is none.
char FirstSignificant(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return c;
    }
    return 0;
}

// Reads the file name of directory dirFd into text, with the JSON reader's padding behind it. A
// read that comes back short is taken as the end of the file (it is, for a regular file), which
// saves a system call per record; should it not be, the text fails to parse and the caller reads
// the file again the careful way.
bool ReadSmallFile(int dirFd, const std::string& name, std::string& text) {
    file::Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    constexpr size_t kStep = 4096;
    size_t used = 0;
    for (;;) {
        if (text.size() < used + kStep + model::kJsonPadding)
            text.resize(used + kStep + model::kJsonPadding);
        size_t want = text.size() - used - model::kJsonPadding;
        ssize_t n = util::RetryOnEintr([&] { return ::read(fd.get(), text.data() + used, want); });
        if (n < 0)
            return false;
        used += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < want)
            break;
    }
    text.resize(used);  // the capacity behind it stays: the padding
    return true;
}

}  // namespace

std::string ApplicationJsonPath(std::string_view package) {
    // A name with a "/" cannot be a file of the directory: no path is made for it, so a crafted
    // name never reaches (or removes) a file elsewhere.
    if (package.find('/') != std::string_view::npos)
        return {};
    std::string path = paths::Get().applicationsDir;
    path += '/';
    path += package;
    path += ".json";
    return path;
}

std::string ApplicationIconPath(const ApplicationJson& record) {
    if (record.Icon.empty())
        return {};
    const std::string dir = paths::Get().applicationsDir;
    std::string path = util::JoinPath(dir, record.Icon);
    // The icon lies in the directory or below it; a record never names a file elsewhere.
    if (!path.starts_with(dir + "/"))
        return {};
    return path;
}

Result<ApplicationJson> readApplicationJsonFile(const std::string& path) {
    auto text = model::ReadJsonFile(path);
    if (!text) {
        logs::Println("Failed to read application json file. err:", text.error());
        return std::unexpected(std::move(text).error());
    }
    ApplicationJson record;
    Status decoded = model::DecodeBuffer(*text, record);
    // A record is one object; a bare null would otherwise pass as an empty record.
    if (decoded && FirstSignificant(*text) != '{')
        decoded = Fail("json: ApplicationJson: expected an object, got null");
    if (!decoded) {
        logs::Println("Failed to unmarshal application json file. err:", decoded.error());
        return std::unexpected(std::move(decoded).error());
    }
    return record;
}

namespace {

// The names of the files in a records directory; none, silently, when it is missing, and none after
// the listing's message when it cannot be read.
std::optional<std::vector<std::string>> RecordFileNames(const std::string& dir) {
    if (!file::Exists(dir))
        return std::nullopt;
    auto names = file::ReadDirFileNames(dir);
    if (!names) {
        logs::Println("Failed to read applications dirs. err:", names.error());
        return std::nullopt;
    }
    return std::move(*names);
}

}  // namespace

std::vector<ApplicationJson> ListFiles(const std::string& dir, std::string_view fragment) {
    auto names = RecordFileNames(dir);
    if (!names)
        return {};
    std::vector<ApplicationJson> records;
    for (const std::string& name : *names) {
        if (name.find(fragment) == std::string::npos)
            continue;
        auto record = readApplicationJsonFile(dir + "/" + name);
        if (!record)
            return {};  // one bad record voids the listing: half a picture would mislead
        records.push_back(std::move(*record));
    }
    return records;
}

namespace {

InstalledMap ToMap(std::vector<InstalledPackage> packages) {
    InstalledMap installed;
    installed.reserve(packages.size());
    for (InstalledPackage& p : packages)
        installed.insert_or_assign(std::move(p.Package), std::move(p.Version));  // the later file wins
    return installed;
}

}  // namespace

// Read the cheap way; anything out of the ordinary goes the careful way, with ListFiles' messages
// and results.
std::vector<InstalledPackage> ListInstalledPackages() {
    const std::string dir = paths::Get().applicationsDir;
    auto names = RecordFileNames(dir);
    if (!names)
        return {};
    auto dirFd = file::Open(dir, O_RDONLY | O_DIRECTORY);
    if (!dirFd) {
        std::vector<InstalledPackage> out;
        for (ApplicationJson& r : ListFiles(dir, ".json"))
            out.push_back({std::move(r.Package), std::move(r.Version)});
        return out;
    }
    static const model::Schema& schema = model::SchemaOf<ApplicationJson>();
    static const size_t kPackage = model::RecordReader::FieldIndex(schema, "package");
    static const size_t kVersion = model::RecordReader::FieldIndex(schema, "version");
    model::RecordReader reader(schema);
    std::string text;
    std::vector<InstalledPackage> out;
    out.reserve(names->size());
    for (const std::string& name : *names) {
        if (name.find(".json") == std::string::npos)
            continue;
        if (ReadSmallFile(dirFd->get(), name, text) && reader.Read(text)) {
            out.push_back({std::string(reader.Text(kPackage)), std::string(reader.Text(kVersion))});
            continue;
        }
        // Anything out of the ordinary goes the decoder's way, which has the last word and the
        // messages.
        auto record = readApplicationJsonFile(dir + "/" + name);
        if (!record)
            return {};
        out.push_back({std::move(record->Package), std::move(record->Version)});
    }
    return out;
}

InstalledMap InstalledVersions() {
    return ToMap(ListInstalledPackages());
}

std::span<model::AppInfoStruct> CheckInstalled(std::span<model::AppInfoStruct> apps) {
    const auto installed = InstalledVersions();
    if (installed.empty())
        return apps;
    for (model::AppInfoStruct& app : apps) {
        if (auto it = installed.find(app.Package); it != installed.end())
            app.IsInstalled = it->second;
    }
    return apps;
}

}  // namespace qor::records
