// qor-pkg list: the catalogue beside the installed versions; list --upgradable: what the package
// center says can be upgraded. The catalogue table is shared with search.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/catalogue/scanner.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/records/application_json.h"
#include "internal/service/args.h"

namespace qor::service {

extern const char* const kListUsageText;

int handleList(const Args& args);

// ---- the catalogue table ----

// The three columns of a row of the catalogue table.
struct AppRow {
    std::string_view Package;
    std::string_view IsInstalled;
    std::string_view AppVersion;
};

// Rows copied out of entries as the catalogue is read, in order.
class CatalogueRows {
  public:
    CatalogueRows();
    ~CatalogueRows();
    CatalogueRows(CatalogueRows&&) noexcept;
    CatalogueRows& operator=(CatalogueRows&&) noexcept;

    void Add(const catalogue::Entry& entry);
    void Clear();
    std::vector<AppRow>& Rows() { return rows_; }

  private:
    struct Arena;
    std::unique_ptr<Arena> arena_;
    std::vector<AppRow> rows_;
};

// Prints the catalogue table of the rows: installed versions filled in, rows sorted by package
// name in byte order, written to standard output at once.
void printAppRows(std::vector<AppRow>& rows, const records::InstalledMap& installed);

// The same for whole catalogue entries; their IsInstalled is set as records::CheckInstalled sets it.
void FormatPrintAppList(std::span<model::AppInfoStruct> apps);

// ---- the upgradable list ----

// The upgradable packages among the records, as the package center answers. Failures are logged.
[[nodiscard]] Result<std::vector<model::QorServerUpgradedListResponse>> getUpgradedList(
    const std::vector<records::ApplicationJson>& records);

// Posts request to the catalogue's origin + path and gives the answer's data (as JSON text).
[[nodiscard]] Result<std::string> getAppData(const model::QorPkgUpgradeRequest& request,
                                             std::string_view path);

// Prints the upgradable table, sorted by package name.
void formatPrintUpgradedList(std::span<const model::QorServerUpgradedListResponse> list);

}  // namespace qor::service
