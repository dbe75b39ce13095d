#include "internal/pkg/table/table.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/pkg/logs/log.h"
#include "internal/pkg/util/commons.h"

namespace qor::table {
namespace {

void AppendRow(std::string& out, std::span<const Column> columns, std::span<const std::string_view> row) {
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0)
            out.push_back(' ');
        AppendPadded(out, row[i], columns[i].width);
    }
    out.push_back('\n');
}

}  // namespace

void AppendPadded(std::string& out, std::string_view text, size_t width) {
    // Every cell may hold the catalogue's or a record's text; one "?" for a control keeps the count.
    logs::AppendPrintable(out, text);
    // Only a text that could be short needs counting: no character takes more than four bytes.
    if (text.size() < width * 4) {
        size_t n = util::RuneCount(text);
        if (n < width)
            out.append(width - n, ' ');
    }
}

namespace {

void AppendHead(std::string& out, std::span<const Column> columns, size_t rule) {
    std::vector<std::string_view> headings;
    for (const Column& c : columns)
        headings.push_back(c.heading);
    AppendRow(out, columns, headings);
    out.append(rule, '-');
    out.push_back('\n');
}

constexpr size_t kStreamBlock = 64 * 1024;

}  // namespace

Streamed::Streamed(std::span<const Column> columns, size_t rule) : columns_(columns) {
    AppendHead(out_, columns_, rule);
}

Streamed::~Streamed() {
    logs::Out(out_);
}

void Streamed::Add(std::span<const std::string_view> row) {
    AppendRow(out_, columns_, row);
    if (out_.size() >= kStreamBlock) {
        logs::Out(out_);
        out_.clear();
    }
}

std::string Compose(std::span<const Column> columns, size_t rule, std::span<const std::string_view> cells) {
    const size_t width = columns.size();
    if (width == 0)
        return std::string();
    const size_t rows = cells.size() / width;
    // Sorted through indices; equal first cells keep their given order, so every run prints the same.
    std::vector<uint32_t> order(rows);
    size_t bytes = rule + 1;
    for (size_t r = 0; r < rows; ++r) {
        order[r] = static_cast<uint32_t>(r);
        for (size_t c = 0; c < width; ++c)
            bytes += std::max(cells[r * width + c].size(), columns[c].width) + 1;
    }
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (int c = cells[a * width].compare(cells[b * width]); c != 0)
            return c < 0;
        return a < b;
    });
    std::string out;
    out.reserve(bytes + 2 * 64);
    AppendHead(out, columns, rule);
    for (uint32_t r : order)
        AppendRow(out, columns, cells.subspan(r * width, width));
    return out;
}

void Print(std::span<const Column> columns, size_t rule, std::span<const std::string_view> cells) {
    logs::Out(Compose(columns, rule, cells));
}

}  // namespace qor::table
