#pragma once

// Due dates as bookkeeping exports write them: "2026-12-31", "31-12-2026", "12/31/26",
// "31.12.2026 14:00". Which of two small numbers is the day depends on the file's date order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "invoices/invoice.h"

namespace welkinor {

enum class DateOrder : unsigned char {
    Ymd,
    Dmy,
    Mdy,
};

// The three numbers of a date cell in the order written.
struct DatePieces {
    std::uint32_t first { 0 };
    std::uint32_t second { 0 };
    std::uint32_t third { 0 };
    // The first number was written with exactly four digits.
    bool year_first { false };
    bool operator==(DatePieces const&) const = default;
};

// The date part of a cell (what comes before the first white space or capital "T"), split at
// "-", "/" and "." into exactly three runs of ASCII digits that fit 32 bits; none otherwise.
std::optional<DatePieces> scan_date_parts(std::string_view cell);

// The calendar date of a due cell: a four-digit first number is the year whatever the order;
// otherwise the third number is the year (two digits mean 20xx) and the order says which of the
// first two is the day. Years run from 1 to 9999. The reasons quote the cell.
Result<CalendarDate> parse_csv_date(std::string_view cell, DateOrder order);

}
