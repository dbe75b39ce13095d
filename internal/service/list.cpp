#include "internal/service/list.h"

#include <algorithm>
#include <cstring>

#include "internal/pkg/http/http.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/qorvix/qorvix.h"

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

// Characters as the tables count them: a well-formed UTF-8 sequence is one, so is every byte
// that starts none.
size_t RuneCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        auto c = static_cast<unsigned char>(s[i]);
        auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
            if (i + k >= s.size())
                return false;
            auto b = static_cast<unsigned char>(s[i + k]);
            return b >= lo && b <= hi;
        };
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF && cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) &&
                   cont(2)) {
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4 && cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) &&
                   cont(2) && cont(3)) {
            i += 4;
        } else {
            ++i;
        }
    }
    return n;
}

// One row of "%-30s %-15s %-15s\n".
void AppendRow(std::string& out, std::string_view a, std::string_view b, std::string_view c) {
    AppendPadded(out, a, 30);
    out.push_back(' ');
    AppendPadded(out, b, 15);
    out.push_back(' ');
    AppendPadded(out, c, 15);
    out.push_back('\n');
}

// The catalogue table of rows whose installed versions are filled in.
void PrintTable(std::span<const AppRow> rows) {
    // Sorted through indices; equal names keep their catalogue order, so every run prints the same.
    std::vector<uint32_t> order(rows.size());
    size_t bytes = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        order[i] = static_cast<uint32_t>(i);
        bytes += std::max<size_t>(rows[i].Package.size(), 30) +
                 std::max<size_t>(rows[i].IsInstalled.size(), 15) +
                 std::max<size_t>(rows[i].AppVersion.size(), 15) + 3;
    }
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (int c = rows[a].Package.compare(rows[b].Package); c != 0)
            return c < 0;
        return a < b;
    });
    std::string out;
    out.reserve(bytes + 2 * 64);
    AppendRow(out, "Package", "Installed", "Latest");
    AppendPadded(out, std::string(70, '-'), 30);
    out.push_back('\n');
    for (uint32_t i : order)
        AppendRow(out, rows[i].Package, rows[i].IsInstalled, rows[i].AppVersion);
    logs::Out(out);
}

void printUpgradable() {
    auto list = getUpgradedList(ListFiles(paths::Get().applicationsDir, ".json"));
    if (!list || list->empty())
        return;
    formatPrintUpgradedList(*list);
}

}  // namespace
struct CatalogueRows::Arena {
    static constexpr size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = 0, size = 0;

    std::string_view Keep(std::string_view text) {
        if (text.empty())
            return {};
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

CatalogueRows::CatalogueRows() : arena_(std::make_unique<Arena>()) {}
CatalogueRows::~CatalogueRows() = default;
CatalogueRows::CatalogueRows(CatalogueRows&&) noexcept = default;
CatalogueRows& CatalogueRows::operator=(CatalogueRows&&) noexcept = default;

void CatalogueRows::Add(const CatalogueEntry& entry) {
    rows_.push_back(
        AppRow{arena_->Keep(entry.Package), arena_->Keep(entry.IsInstalled), arena_->Keep(entry.AppVersion)});
}

void CatalogueRows::Clear() {
    rows_.clear();
    arena_ = std::make_unique<Arena>();
}

// ================================================================ list

void AppendPadded(std::string& out, std::string_view text, size_t width) {
    // Every cell may hold the catalogue's or a record's text; one "?" for a control keeps the count.
    logs::AppendPrintable(out, text);
    // Only a text that could be short needs counting: no character takes more than four bytes.
    if (text.size() < width * 4) {
        size_t n = RuneCount(text);
        if (n < width)
            out.append(width - n, ' ');
    }
}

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
    CatalogueRows rows;
    auto scanned = ScanCatalogue({[&] { rows.Clear(); }, [&](const CatalogueEntry& e) { rows.Add(e); }});
    if (!scanned) {
        logs::Println("Failed to get package list file. err:", scanned.error());
        return 0;
    }
    // Read after the catalogue, on this thread: a thread of their own would cost more to start
    // than the few records take to read.
    printAppRows(rows.Rows(), InstalledVersions());
    return 0;
}

void printAppRows(std::vector<AppRow>& rows, const InstalledMap& installed) {
    if (!installed.empty()) {
        for (AppRow& row : rows) {
            if (auto it = installed.find(row.Package); it != installed.end())
                row.IsInstalled = it->second;
        }
    }
    PrintTable(rows);
}

void FormatPrintAppList(std::span<model::AppInfoStruct> apps) {
    CheckInstalled(apps);
    std::vector<AppRow> rows;
    rows.reserve(apps.size());
    for (const model::AppInfoStruct& app : apps)
        rows.push_back(AppRow{app.Package, app.IsInstalled, app.AppVersion});
    PrintTable(rows);
}

// ================================================================ list --upgradable

Result<std::string> getAppData(const model::QorPkgUpgradeRequest& request, std::string_view path) {
    auto origin = ScanCatalogue({});
    if (!origin)
        return Fail("No source available! Please check qor source!");
    // The origin is used as the catalogue gives it: no separator is added or taken away.
    auto answer = http::SendPostReqeust(request, *origin + std::string(path));
    if (!answer)
        return std::unexpected(std::move(answer).error());
    return std::move(answer->Data);
}

Result<std::vector<model::QorServerUpgradedListResponse>> getUpgradedList(
    const std::vector<ApplicationJson>& records) {
    model::QorPkgUpgradeRequest request;
    request.CurrentQorVersion = qorvix::GetQorVersion();
    request.AppInfos.emplace();  // no records: an empty array, never null
    request.AppInfos->reserve(records.size());
    for (const ApplicationJson& r : records)
        request.AppInfos->push_back(model::QorStatusInfo{r.Package, r.Version});
    request.Platform = qorvix::GetPlatformVer();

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
    std::vector<const model::QorServerUpgradedListResponse*> rows;
    rows.reserve(list.size());
    for (const auto& item : list)
        rows.push_back(&item);
    std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
        if (int c = a->PackageName.compare(b->PackageName); c != 0)
            return c < 0;
        return a < b;
    });
    std::string out;
    AppendRow(out, "Package", "Version", "Latest");
    AppendPadded(out, std::string(61, '-'), 30);
    out.push_back('\n');
    for (const auto* item : rows)
        AppendRow(out, item->PackageName, item->CurrentAppVersion, item->UpgradeAppVersion);
    logs::Out(out);
}

}  // namespace qor::service