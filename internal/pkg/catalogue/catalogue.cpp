#include "internal/pkg/catalogue/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/paths/paths.h"

namespace qor::catalogue {
namespace {

// The missing catalogue is told about in one place, with one message.
std::unexpected<Error> Missing() {
    logs::Println(
        "Could not resolve package lists, please check your package repositories. \n"
        "You can also use the qor-pkg update command to update the package list.");
    return Fail("No content");
}

}  // namespace

[[nodiscard]] Result<model::CacheFileStruct> Load() {
    if (!file::Exists(paths::Get().appCenterJson))
        return Missing();
    QOR_TRY_ASSIGN(auto text, model::ReadJsonFile(paths::Get().appCenterJson));
    return Decode(text);
}

Result<model::CacheFileStruct> Decode(std::string& text) {
    model::CacheFileStruct cache;
    QOR_TRY(model::DecodeBuffer(text, cache));
    return cache;
}

[[nodiscard]] Result<std::string> Scan(const Visitor& visitor) {
    if (!file::Exists(paths::Get().appCenterJson))
        return Missing();
    QOR_TRY_ASSIGN(auto fd, file::Open(paths::Get().appCenterJson, O_RDONLY));
    return ScanFile(fd.get(), paths::Get().appCenterJson, visitor);
}

[[nodiscard]] Result<std::string> Origin() {
    return Scan({});
}

[[nodiscard]] Result<std::optional<model::AppInfoStruct>> Find(std::string_view package) {
    std::string raw;
    bool found = false;
    QOR_TRY(Scan({[&] { found = false; },
                  [&](const Entry& e) {
                      if (e.Package == package) {
                          raw = e.Raw();
                          found = true;
                      }
                  }}));
    if (!found)
        return std::nullopt;
    QOR_TRY_ASSIGN(auto entry, DecodeEntry(raw));
    return std::optional(std::move(entry));
}

[[nodiscard]] Result<model::AppInfoStruct> DecodeEntry(std::string_view raw) {
    return model::DecodeAs<model::AppInfoStruct>(raw);
}

[[nodiscard]] Status ReplaceEntry(model::CacheFileStruct& catalogue, const model::AppInfoStruct& info) {
    if (!catalogue.Apps)
        return {};
    for (model::AppInfoStruct& entry : *catalogue.Apps) {
        if (entry.Id != info.Id)
            continue;
        entry = info;
        entry.AppUrl.clear();
        mode_t mode = 0777;
        if (struct stat st{}; ::stat(paths::Get().appCenterJson.c_str(), &st) == 0)
            mode = st.st_mode & 07777;
        return file::WriteFileAtomic(paths::Get().appCenterJson, model::Encode(catalogue) + "\n", mode);
    }
    return {};
}

}  // namespace qor::catalogue
