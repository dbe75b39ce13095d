// The catalogue cache as the query commands read it (catalogue::Scan, front to back through its own
// buffer), against the whole-file decoder that install and update use: the two agree on whether a
// file is acceptable, on its origin and on every entry (decoded from the bytes the scanner gives
// for it). catalogue::Scan reads the fixed path /var/lib/qor-pkg/appcenter.json, so this target runs
// only inside the sandbox.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/paths/paths.h"

namespace {

using namespace qor;

struct Seen {
    std::string package, name, version, installed, raw;
};

void WriteCatalogue(std::string_view text) {
    auto fd = file::Open(paths::Get().appCenterJson, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd || !file::WriteAll(fd->get(), text, paths::Get().appCenterJson))
        fuzz::Violated("the catalogue could not be written", paths::Get().appCenterJson);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::RequireSandbox("catalogue_fuzz");
    ::mkdir("/var/lib/qor-pkg", 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    WriteCatalogue(text);

    std::vector<Seen> seen;
    catalogue::Visitor visitor;
    visitor.onApps = [&] { seen.clear(); };
    visitor.onEntry = [&](const catalogue::Entry& e) {
        seen.push_back({std::string(e.Package), std::string(e.Name), std::string(e.AppVersion),
                        std::string(e.IsInstalled), std::string(e.Raw())});
    };
    const auto scanned = catalogue::Scan(visitor);

    std::string buffer(text);
    model::CacheFileStruct whole;
    const auto decoded = model::DecodeBuffer(buffer, whole);

    const std::string shown = fuzz::Shown(text);
    QOR_FUZZ_CHECK(scanned.has_value() == decoded.has_value(),
                   shown + "\nscan: " + (scanned ? "ok" : scanned.error().text) +
                       "\ndecode: " + (decoded ? "ok" : decoded.error().text));
    if (!scanned)
        return 0;
    QOR_FUZZ_CHECK(*scanned == whole.Origin, shown);
    const size_t apps = whole.Apps ? whole.Apps->size() : 0;
    QOR_FUZZ_CHECK(seen.size() == apps, shown);
    for (size_t i = 0; i < apps; ++i) {
        const model::AppInfoStruct& want = (*whole.Apps)[i];
        const Seen& got = seen[i];
        QOR_FUZZ_CHECK(got.package == want.Package && got.name == want.Name &&
                           got.version == want.AppVersion && got.installed == want.IsInstalled,
                       shown + "\nentry " + std::to_string(i));
        auto entry = catalogue::DecodeEntry(got.raw);
        QOR_FUZZ_CHECK(entry.has_value(), shown + "\nentry " + fuzz::Shown(got.raw));
        QOR_FUZZ_CHECK(*entry == want, shown + "\nentry " + fuzz::Shown(got.raw));
    }
    return 0;
}
