#pragma once

// Money in one place. An amount is a signed 64-bit count of minor units with a currency code;
// there are no fractional or floating-point amounts anywhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "invoices/invoice.h"

namespace welkinor {

// Decimal places of a currency: 0, 3, or 2 for every other code (any length). The code is
// compared after upper-casing its ASCII letters.
int currency_exponent(std::string_view code);

// The amount as people read it, exact: "€1,234.56", "-€0.50", "¥500,000", "KWD 1,234.567",
// "-CHF 0.05". Every code and every 64-bit amount gives a text.
std::string format_money(std::int64_t amount_minor, std::string_view code);

// Whole days from the due date to `today` for an open invoice due strictly before today; none
// otherwise (no due date, due today or later, paid).
std::optional<std::int64_t> days_overdue(Invoice const& invoice, CalendarDate today);

struct CurrencyTotal {
    // Exactly as on the invoices (case counts).
    std::string currency;
    // None once the sum has passed the 64-bit range: never a wrapped total.
    std::optional<std::int64_t> amount_minor { 0 };
    std::int64_t count { 0 };

    bool operator==(CurrencyTotal const&) const = default;
};

// The sums per currency, in order of each currency's first appearance. A sum beyond the 64-bit
// range marks only its own currency's total; the others and every count stay exact.
std::vector<CurrencyTotal> currency_totals(std::span<Invoice const> invoices);

// A total's amount as people read it: `format_money` of the sum, or, for a sum beyond the
// countable range, the text that says so.
std::string format_total(CurrencyTotal const& total);

}
