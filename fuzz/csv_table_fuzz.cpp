// The invoice file reader on arbitrary bytes: it must never crash, every table it gives must keep
// its limits (rows in order of their lines, each with a non-empty cell, no more than the row
// limit), and the column guess, the preview and every row's reading must take what it gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "invoices/csv_commands.h"
#include "invoices/csv_mapping.h"
#include "invoices/csv_row.h"
#include "invoices/csv_table.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    auto const table = read_csv_table(text);
    if (table.is_error()) {
        check(!table.error().text.empty());
        return 0;
    }
    check(table->rows.size() <= csv_max_rows);
    std::uint64_t previous_line = 1;
    for (auto const& row : table->rows) {
        check(row.line > previous_line);
        previous_line = row.line;
        bool any = false;
        for (auto const& cell : row.cells)
            any = any || !cell.empty();
        check(any);
    }
    auto const guess = guess_mapping(table.value());
    for (auto const& row : table->rows) {
        auto const invoice = parse_csv_invoice_row(row.cells, guess.mapping);
        if (!invoice.is_error()) {
            check(invoice->number == invoice->id && !invoice->number.empty());
            check(invoice->currency.size() == 3);
        }
    }
    check(!invoices_csv_preview(text).is_error());
    return 0;
}
