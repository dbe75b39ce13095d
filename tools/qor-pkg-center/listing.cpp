/*
 * Builds the readable table of served entries. Dependencies are joined per row, and the widths of
 * the first three columns are measured in runes. The width of the final file column counts only
 * toward the rule's length before table::Compose lays it out.
 */
#include "tools/qor-pkg-center/listing.h"

#include <algorithm>
#include <array>

#include "internal/pkg/table/table.h"
#include "internal/pkg/util/commons.h"

namespace qor::center {

std::string ServedTable(const std::vector<test::PublishedPackage>& packages) {
    struct Row {
        std::string package, version, dependencies, file;
    };
    std::vector<Row> rows;
    for (const auto& p : packages) {
        std::string dependencies;
        if (p.info.DependsApps) {
            for (const auto& d : *p.info.DependsApps) {
                if (!dependencies.empty())
                    dependencies += ", ";
                // Package, operator and version run together, as in "libfoo>=1.2"; a row without
                // dependencies shows "-".
                dependencies.append(d.Package).append(d.Compare).append(d.AppVersion);
            }
        }
        rows.push_back(
            Row{p.info.Package, p.info.AppVersion, dependencies.empty() ? "-" : dependencies, p.fileName});
    }
    // Each column as wide as its widest cell, and one blank more: two between columns.
    std::array<table::Column, 4> columns = {
        table::Column{"package", 0}, {"version", 0}, {"dependencies", 0}, {"file", 0}};
    // The views point into rows, which is complete before the first one is taken, so no
    // reallocation leaves them dangling.
    std::vector<std::string_view> cells;
    auto widen = [&](size_t column, std::string_view text) {
        columns[column].width = std::max(columns[column].width, util::RuneCount(text) + 1);
    };
    // Only the first three columns are padded. The file column's widest name is tracked apart, so
    // the rule covers it.
    for (size_t c = 0; c < 3; ++c)
        widen(c, columns[c].heading);
    size_t fileWidth = columns[3].heading.size();
    for (const Row& r : rows) {
        widen(0, r.package);
        widen(1, r.version);
        widen(2, r.dependencies);
        fileWidth = std::max(fileWidth, util::RuneCount(r.file));
        cells.insert(cells.end(), {r.package, r.version, r.dependencies, r.file});
    }
    // With widths 8, 8 and 13 and a longest file name of 20 runes, the rule is 8+8+13+3+20 = 52.
    const size_t rule = columns[0].width + columns[1].width + columns[2].width + 3 + fileWidth;
    return table::Compose(columns, rule, cells);
}

}  // namespace qor::center
