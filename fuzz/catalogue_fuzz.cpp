// The catalogue cache as the query commands read it (catalogue::Scan, front to back through its own
// buffer), against the whole-file decoder that install and update use: the two agree on whether a
// file is acceptable, on its origin and on every entry (decoded from the bytes the scanner gives
// for it). An accepted file is then placed as update places it (checked, written in the writer's
// form, indexed): the placed file is the decoder's reading written out, every look-up through the
// index finds what the decoder's reading holds, and an install's rewrite of its first entry (copied
// around the entry through the index) is the decoder's reading with that entry replaced. The
// catalogue's paths are fixed (/var/lib/qor-pkg), so this target runs only inside the sandbox.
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
        auto entry = model::DecodeAs<model::AppInfoStruct>(got.raw);
        QOR_FUZZ_CHECK(entry.has_value(), shown + "\nentry " + fuzz::Shown(got.raw));
        QOR_FUZZ_CHECK(*entry == want, shown + "\nentry " + fuzz::Shown(got.raw));
    }

    // Placed as update places it.
    const std::string staged = "/var/lib/qor-pkg/staged.json";
    {
        auto fd = file::Open(staged, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd || !file::WriteAll(fd->get(), text, staged))
            fuzz::Violated("the staged catalogue could not be written", staged);
    }
    const auto placed = catalogue::Place(staged, [] { return Status{}; });
    QOR_FUZZ_CHECK(placed.has_value(), shown + "\nplace: " + (placed ? "" : placed.error().text));
    std::string written = file::ReadAll(paths::Get().appCenterJson).value_or("");
    QOR_FUZZ_CHECK(written == model::Encode(whole) + "\n", shown + "\nplaced: " + fuzz::Shown(written));
    for (size_t i = 0; i < apps; ++i) {
        const std::string& package = (*whole.Apps)[i].Package;
        // The later entry of a package counts.
        const model::AppInfoStruct* want = nullptr;
        for (const auto& app : *whole.Apps)
            want = app.Package == package ? &app : want;
        auto found = catalogue::Find(package);
        QOR_FUZZ_CHECK(found && *found && **found == *want, shown + "\nfind " + fuzz::Shown(package));
    }
    if (apps > 0) {
        model::AppInfoStruct server = (*whole.Apps)[0];
        server.Downloads += 1;
        auto listing = catalogue::List(server.Package);
        QOR_FUZZ_CHECK(listing.has_value(), shown);
        QOR_FUZZ_CHECK(catalogue::ReplaceEntry(*listing, server).has_value(), shown);
        model::CacheFileStruct after = whole;
        (*after.Apps)[0] = server;
        (*after.Apps)[0].AppUrl.clear();
        written = file::ReadAll(paths::Get().appCenterJson).value_or("");
        QOR_FUZZ_CHECK(written == model::Encode(after) + "\n", shown + "\nreplaced: " + fuzz::Shown(written));
    }
    return 0;
}
