/*
 * Serves the list command by streaming catalogue rows as they are read, with any installed version
 * taking the place of the catalogue's installed column. It also keeps the catalogue table that
 * search prints, and asks the package center which recorded packages can be upgraded.
 * CatalogueRows copies each entry's texts into its Arena, so the AppRow views stay valid after the
 * entries are gone. The upgradable path builds a request from the application records, posts it to
 * the catalogue's origin, and decodes the JSON answer into the rows it prints.
 */
#include "internal/service/list.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/http/http.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/qorvix/qorvix.h"
#include "internal/pkg/table/table.h"

namespace qor::service {

const char* const kListUsageText =
    "usage: \n"
    " qor-pkg [list|-l]\t\t\tList remote and minimum fit current Qorvix version.\n"
    " qor-pkg [list|-l] --upgradable\t\tList the downloaded applications may be the upgrade.\n"
    "\n"
    "optional arguments:\n"
    " -h, help   show this help message\n";

namespace {

constexpr std::string_view kWrongParameter = "qor-pkg [list|-l] : Please enter the correct parameter\n";
constexpr std::string_view kUpdateListPath = "/api/v1/app/update/list";

// ================================================================ tables

// The catalogue table of rows whose installed versions are filled in.
constexpr table::Column kCatalogueColumns[] = {{"Package", 30}, {"Installed", 15}, {"Latest", 15}};
// The width of the rule line drawn under the header; the three columns above add up to 60 of it.
constexpr size_t kCatalogueRule = 70;

void PrintTable(std::span<const AppRow> rows) {
    table::Print(kCatalogueColumns, kCatalogueRule, rows, [](const AppRow& r) -> table::Row<3> {
        return {r.Package, r.IsInstalled, r.AppVersion};
    });
}

// Prints nothing when there are no upgradable packages or the request fails; getUpgradedList has
// already logged the failure.
void printUpgradable() {
    auto list = getUpgradedList(records::ListFiles(paths::Get().applicationsDir, ".json"));
    if (!list || list->empty())
        return;
    formatPrintUpgradedList(*list);
}

}  // namespace
// Hands out views of copied text from 64 KiB blocks. A block never moves once allocated, so a view
// stays valid until the Arena itself is destroyed.
struct CatalogueRows::Arena {
    static constexpr size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = 0, size = 0;

    std::string_view Keep(std::string_view text) {
        // An empty text takes no room and gives an empty view.
        if (text.empty())
            return {};
        // When the text does not fit, a fresh block is started and the rest of the old one is left
        // unused. A text larger than a block gets a block of exactly its own size: a 70000-byte
        // text gets a 70000-byte block, which leaves no room for the next text.
        if (size - used < text.size()) {
            size = std::max(kBlock, text.size());
            blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
            used = 0;
        }
        char* at = blocks.back().get() + used;
        std::memcpy(at, text.data(), text.size());
        used += text.size();
        return {at, text.size()};
    }
};

// The special members are defined here, where Arena is complete, because unique_ptr needs the full
// type to destroy it.
CatalogueRows::CatalogueRows() : arena_(std::make_unique<Arena>()) {}
CatalogueRows::~CatalogueRows() = default;
CatalogueRows::CatalogueRows(CatalogueRows&&) noexcept = default;
CatalogueRows& CatalogueRows::operator=(CatalogueRows&&) noexcept = default;

void CatalogueRows::Add(const catalogue::Entry& entry) {
    rows_.push_back(
        AppRow{arena_->Keep(entry.Package), arena_->Keep(entry.IsInstalled), arena_->Keep(entry.AppVersion)});
}

// The rows are emptied before the arena goes, because every AppRow points into the old arena's
// blocks.
void CatalogueRows::Clear() {
    rows_.clear();
    arena_ = std::make_unique<Arena>();
}

// ================================================================ list

int handleList(const Args& args) {
    if (args.size() == 2) {
        if (args[1] == "help" || args[1] == "-h") {
            logs::Out(kListUsageText);
        } else if (args[1] == "--upgradable") {
            printUpgradable();
        } else {
            logs::Out(kWrongParameter);
        }
        return 0;
    }
    if (args.size() > 2) {
        logs::Out(kWrongParameter);
        return 0;
    }
    records::InstalledMap installed;
    std::optional<table::Streamed> out;
    // Each row is printed as the catalogue yields it, so the whole catalogue is never held in
    // memory.
    auto listed = catalogue::Rows([&](const catalogue::Row& row) {
        if (!out) {
            // Read once the catalogue is, on this thread: a thread of their own would cost more to
            // start than the few records take to read.
            installed = records::InstalledVersions();
            out.emplace(kCatalogueColumns, kCatalogueRule);
        }
        std::string_view isInstalled = row.installed;
        // An installed version found in the records replaces the catalogue's own installed value.
        if (auto it = installed.find(row.package); it != installed.end())
            isInstalled = it->second;
        const std::string_view cells[] = {row.package, isInstalled, row.version};
        out->Add(cells);
    });
    // Rows that were already printed stay on the output when the catalogue fails partway through.
    if (!listed) {
        logs::Println("Failed to get package list file. err:", listed.error());
        return 0;
    }
    if (!out)
        table::Streamed empty(kCatalogueColumns, kCatalogueRule);
    return 0;
}

// Only the IsInstalled view of a matching row is overwritten; it then points into the map, which
// must outlive the printing.
void printAppRows(std::vector<AppRow>& rows, const records::InstalledMap& installed) {
    if (!installed.empty()) {
        for (AppRow& row : rows) {
            if (auto it = installed.find(row.Package); it != installed.end())
                row.IsInstalled = it->second;
        }
    }
    PrintTable(rows);
}

void FormatPrintAppList(std::span<model::AppInfoStruct> apps) {
    // CheckInstalled sets IsInstalled on each entry before the rows take views of it, so apps must
    // outlive this call.
    records::CheckInstalled(apps);
    std::vector<AppRow> rows;
    rows.reserve(apps.size());
    for (const model::AppInfoStruct& app : apps)
        rows.push_back(AppRow{app.Package, app.IsInstalled, app.AppVersion});
    PrintTable(rows);
}

// ================================================================ list --upgradable

Result<std::string> getAppData(const model::QorPkgUpgradeRequest& request, std::string_view path) {
    auto origin = catalogue::Origin();
    // A missing origin is reported as this fixed message, and no request is sent.
    if (!origin)
        return Fail("No source available! Please check qor source!");
    // The origin is used as the catalogue gives it: no separator is added or taken away.
    QOR_TRY_ASSIGN(auto answer, http::SendPostReqeust(request, *origin + std::string(path)));
    return std::move(answer.Data);
}

Result<std::vector<model::QorServerUpgradedListResponse>> getUpgradedList(
    const std::vector<records::ApplicationJson>& records) {
    model::QorPkgUpgradeRequest request;
    request.CurrentQorVersion = qorvix::GetQorVersion();
    // The reserve and the pushes below rely on this emplace having made AppInfos present.
    request.AppInfos.emplace();  // no records: an empty array, never null
    request.AppInfos->reserve(records.size());
    for (const records::ApplicationJson& r : records)
        request.AppInfos->push_back(model::QorStatusInfo{r.Package, r.Version});
    request.Platform = qorvix::GetPlatformVer();

    // Any failure is logged here before it is returned, so callers log nothing more.
    auto data = getAppData(request, kUpdateListPath);
    if (!data) {
        logs::Printf("Request qor server list failed! Cause: %v\n", data.error());
        return std::unexpected(std::move(data).error());
    }
    // The payload is kept as compact JSON text, so there is nothing to write out again: it is
    // decoded as it stands.
    auto list = model::DecodeList<model::QorServerUpgradedListResponse>(*data);
    if (!list) {
        logs::Println("Exception occurs when unmarshal json.");
        return std::unexpected(std::move(list).error());
    }
    return list;
}

void formatPrintUpgradedList(std::span<const model::QorServerUpgradedListResponse> list) {
    static constexpr table::Column kColumns[] = {{"Package", 30}, {"Version", 15}, {"Latest", 15}};
    table::Print(kColumns, 61, list, [](const model::QorServerUpgradedListResponse& r) -> table::Row<3> {
        return {r.PackageName, r.CurrentAppVersion, r.UpgradeAppVersion};
    });
}

}  // namespace qor::service
