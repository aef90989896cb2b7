#pragma once

// Reading an invoice export into a table: header names and data rows, each row with the line of
// the file on which it starts, so that a problem can point at the line the person sees in their
// spreadsheet or editor. The reader is our own: the delimiter is chosen from the first line, and
// every row must know its physical starting line, which blank lines and quoted cells running
// over several lines before it move on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace welkinor {

// Limits of one file: what a preview or import works through at most.
inline constexpr std::size_t csv_max_bytes = 5'242'880;
inline constexpr std::size_t csv_max_rows = 5000;

struct CsvRow {
    // 1-based line of the file on which the record starts: LF, CR LF and a lone CR each end a line.
    std::uint64_t line { 0 };
    // Trimmed cells; a row may have fewer or more cells than there are headers.
    std::vector<std::string> cells;
    bool operator==(CsvRow const&) const = default;
};

struct CsvTable {
    // Trimmed header cells in file order; a header may be empty.
    std::vector<std::string> headers;
    // Records with at least one non-empty cell, in file order.
    std::vector<CsvRow> rows;
};

// The header and the data rows of a whole file, or the sentence the person sees: the file is too
// large, has no header, holds more than `csv_max_rows` invoices, or a record cannot be read.
Result<CsvTable> read_csv_table(std::string_view text);

}
