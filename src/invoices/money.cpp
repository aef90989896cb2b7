/*
 * Formats integer minor-unit amounts as display text and works out overdue days and per-currency
 * sums for invoices. currency_exponent takes the number of decimal places from two fixed lists.
 * format_money splits the magnitude into whole and fractional parts with that exponent and
 * prefixes a symbol or the upper-cased code; format_total reuses it for sums. currency_totals adds
 * with an overflow check, so a sum that no longer fits becomes none instead of wrapping.
 */
#include "invoices/money.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.h"

namespace welkinor {

namespace {

// Codes written with no decimal places; any code in neither list gets two.
constexpr std::array<std::string_view, 16> no_decimals { "BIF", "CLP", "DJF", "GNF", "JPY", "KMF", "KRW", "MGA",
    "PYG", "RWF", "UGX", "VND", "VUV", "XAF", "XOF", "XPF" };
constexpr std::array<std::string_view, 5> three_decimals { "BHD", "JOD", "KWD", "OMR", "TND" };

struct Symbol {
    std::string_view code;
    std::string_view symbol;
};
// Only these five codes get a symbol; any other code is written as the upper-cased code and a
// space, as in "CHF 0.05".
constexpr std::array<Symbol, 5> symbols { {
    { "EUR", "€" },
    { "USD", "$" },
    { "GBP", "£" },
    { "JPY", "¥" },
    { "INR", "₹" },
} };

bool listed(auto const& codes, std::string_view code)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Decimal digits with a "," before every digit followed by a positive multiple of three digits.
std::string grouped(std::uint64_t whole)
{
    auto const digits = std::to_string(whole);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        auto const left = digits.size() - i;
        // A comma goes before a digit when the digits still to come, that digit included, number a
        // multiple of three. For 1234567, left is 6 at i=1 and 3 at i=4, giving 1,234,567.
        if (i > 0 && left % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

}

int currency_exponent(std::string_view code)
{
    auto const upper = text::ascii_upper(code);
    if (listed(no_decimals, upper))
        return 0;
    if (listed(three_decimals, upper))
        return 3;
    return 2;
}

std::string format_money(std::int64_t amount_minor, std::string_view code)
{
    auto const upper = text::ascii_upper(code);
    auto const exponent = currency_exponent(upper);
    std::uint64_t unit = 1;
    // unit is 10 to the power of the exponent, at most 1000, so it cannot overflow.
    for (int i = 0; i < exponent; ++i)
        unit *= 10;
    // Negating in unsigned arithmetic also gives the magnitude of the most negative amount.
    auto const magnitude = amount_minor < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(amount_minor)
                                            : static_cast<std::uint64_t>(amount_minor);
    // With exponent 2, 123456 gives whole part 1234 (grouped as 1,234) and remainder 56.
    auto number = grouped(magnitude / unit);
    if (exponent > 0) {
        auto fraction = std::to_string(magnitude % unit);
        number += '.';
        // Pads the fraction with leading zeros to the exponent's width: 5 cents gives "5", padded
        // to "05", and with exponent 3 a remainder of 7 becomes "007".
        number.append(static_cast<std::size_t>(exponent) - fraction.size(), '0');
        number += fraction;
    }
    // The sign comes before the symbol or code, as in "-€0.50", not between the symbol and the
    // number.
    std::string out = amount_minor < 0 ? "-" : "";
    auto const symbol = std::find_if(symbols.begin(), symbols.end(), [&](Symbol const& s) { return s.code == upper; });
    if (symbol != symbols.end()) {
        out += symbol->symbol;
    } else {
        out += upper;
        out += ' ';
    }
    return out + number;
}

std::optional<std::int64_t> days_overdue(Invoice const& invoice, CalendarDate today)
{
    if (!invoice.open || !invoice.due)
        return std::nullopt;
    // Subtracting day counts gives whole days: due 2024-03-01 with today 2024-03-11 gives 10.
    auto const days = (std::chrono::sys_days(today) - std::chrono::sys_days(*invoice.due)).count();
    // Due today gives 0 and a future due date gives a negative count; both mean not overdue.
    if (days < 1)
        return std::nullopt;
    return days;
}

std::vector<CurrencyTotal> currency_totals(std::span<Invoice const> invoices)
{
    std::vector<CurrencyTotal> totals;
    for (auto const& invoice : invoices) {
        auto total = std::find_if(
            totals.begin(), totals.end(), [&](CurrencyTotal const& t) { return t.currency == invoice.currency; });
        if (total == totals.end()) {
            // The first invoice of a currency seeds its total directly, with count 1.
            totals.push_back({ invoice.currency, invoice.amount_minor, 1 });
            continue;
        }
        ++total->count;
        std::int64_t sum = 0;
        // Once a total is none it stays none while its count still grows. __builtin_add_overflow
        // writes the sum and reports whether it overflowed instead of wrapping.
        if (!total->amount_minor || __builtin_add_overflow(*total->amount_minor, invoice.amount_minor, &sum))
            total->amount_minor = std::nullopt;
        else
            total->amount_minor = sum;
    }
    return totals;
}

std::string format_total(CurrencyTotal const& total)
{
    if (!total.amount_minor)
        return fmt::format("The invoices in {} add up to more than Welkinor can count.", total.currency);
    return format_money(*total.amount_minor, total.currency);
}

}
