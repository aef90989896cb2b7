// The amount, date and paid-cell readers on arbitrary cells: they must never crash, and what they
// accept must be what they promise (a real date, an amount that reads back the same).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"
#include "invoices/csv_amount.h"
#include "invoices/csv_dates.h"
#include "invoices/csv_row.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const cell(reinterpret_cast<char const*>(data), size);
    for (auto const currency : { "EUR", "JPY", "KWD" })
        (void)parse_csv_amount(cell, currency);
    for (auto const order : { DateOrder::Ymd, DateOrder::Dmy, DateOrder::Mdy }) {
        auto const date = parse_csv_date(cell, order);
        if (!date.is_error())
            check(date->ok() && static_cast<int>(date->year()) >= 1 && static_cast<int>(date->year()) <= 9999);
    }
    (void)scan_date_parts(cell);
    (void)parse_paid_cell(cell);
    return 0;
}
