// The tool's tables (the catalogue, the upgradable packages, the installed ones): a heading row, a
// rule of dashes, then the rows ordered by their first cell, composed whole and written at once.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// A table whose rows come already in order, written a block at a time as they come (a table of
// many thousand rows is never held whole): the headings and the rule at once, each row by Add, the
// rest when it goes. The bytes are Compose's for the same rows.
class Streamed {
  public:
    Streamed(std::span<const Column> columns, size_t rule);
    ~Streamed();
    Streamed(const Streamed&) = delete;
    Streamed& operator=(const Streamed&) = delete;
    void Add(std::span<const std::string_view> row);

  private:
    std::span<const Column> columns_;
    std::string out_;
};

// The cells of one row of n columns.
template <size_t N>
using Row = std::array<std::string_view, N>;

// Print of records, each turned into its row by rowOf (which gives a Row<N>).
template <size_t N, class Records, class RowOf>
void Print(const Column (&columns)[N], size_t rule, const Records& records, RowOf rowOf) {
    std::vector<std::string_view> cells;
    cells.reserve(std::size(records) * N);
    for (const auto& record : records) {
        const Row<N> row = rowOf(record);
        cells.insert(cells.end(), row.begin(), row.end());
    }
    Print(columns, rule, cells);
}

// Appends text left-aligned in a field of width characters (Unicode code points, an ill-formed byte
// counting as one); a longer text is kept whole. Controls show as "?", as in every cell.
void AppendPadded(std::string& out, std::string_view text, size_t width);

}  // namespace qor::table
