// The tool's tables (the catalogue, the upgradable packages, the installed ones): a heading row, a
// rule of dashes, then the rows ordered by their first cell, composed whole and written at once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qor::table {

// One column: its heading and the width its cells are padded to (0: not padded).
struct Column {
    std::string_view heading;
    size_t width;
};

// The table of cells, which hold the rows one after the other, columns.size() cells each: the
// headings, a line of rule dashes, then the rows sorted by their first cell in byte order (equal
// first cells keep their given order). Cells are separated by one blank and each row ends with a
// line end. Cells may hold outside text: a control character shows as "?".
std::string Compose(std::span<const Column> columns, size_t rule, std::span<const std::string_view> cells);

// Compose's table, written to standard output in one write.
void Print(std::span<const Column> columns, size_t rule, std::span<const std::string_view> cells);

// Appends text left-aligned in a field of width characters (Unicode code points, an ill-formed byte
// counting as one); a longer text is kept whole. Controls show as "?", as in every cell.
void AppendPadded(std::string& out, std::string_view text, size_t width);

}  // namespace qor::table
