#pragma once

// The one record every invoice source hands on: the Stripe list fetched live and the CSV rows
// kept in the database both become `Invoice`s, and the overview and the chasing run work only on
// lists of them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace welkinor {

inline constexpr std::string_view invoice_source_stripe = "stripe";
inline constexpr std::string_view invoice_source_csv = "csv";

// A calendar date without time or zone.
using CalendarDate = std::chrono::year_month_day;

struct Invoice {
    // "stripe" or "csv".
    std::string source;
    // The source's own identifier: Stripe's invoice id; for a CSV invoice a copy of `number`.
    std::string id;
    // The number people see.
    std::string number;
    std::optional<std::string> customer_name;
    std::optional<std::string> email;
    // What is still owed, in minor units of `currency`.
    std::int64_t amount_minor { 0 };
    // Stripe's in upper case; a CSV invoice's as stored.
    std::string currency;
    std::optional<CalendarDate> due;
    // True while unpaid.
    bool open { false };
    // Where the customer views and pays it; Stripe invoices only, and only an "https://" address.
    std::optional<std::string> link;

    bool operator==(Invoice const&) const = default;
};

// "YYYY-MM-DD" (a four-digit year; years outside 0..9999 are written with more digits or a sign).
std::string format_calendar_date(CalendarDate date);
// Exactly "YYYY-MM-DD" naming a real date; anything else gives none.
std::optional<CalendarDate> parse_calendar_date(std::string_view text);


// {"source","id","number","customerName","email","amountMinor","currency","due","open","link"},
// absent values as null, `due` as "YYYY-MM-DD".
json::OrderedJson invoice_json(Invoice const& invoice);

}
