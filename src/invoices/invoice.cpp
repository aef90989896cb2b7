/*
 * Converts calendar dates to and from their "YYYY-MM-DD" text and turns an Invoice into an ordered
 * JSON object. The JSON writer uses the date formatter for the due date, and the parser serves
 * callers that read stored date text.
 */
#include "invoices/invoice.h"

#include <fmt/format.h>

namespace welkinor {

namespace {

// Reads exactly `count` ASCII digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count)
{
    // Checked before reading, so a field running past the end of the text gives none instead of
    // indexing out of range.
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        // The callers here read at most four digits, so the value stays far inside int's range:
        // "2024" builds 2, 20, 202, 2024.
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}

std::string format_calendar_date(CalendarDate date)
{
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()));
}

std::optional<CalendarDate> parse_calendar_date(std::string_view text)
{
    // The separators are checked by position first, so "2024/01/05" or "2024-1-05" fails before
    // any digit is read.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    auto const year = digits(text, 0, 4);
    auto const month = digits(text, 5, 2);
    auto const day = digits(text, 8, 2);
    if (!year || !month || !day)
        return std::nullopt;
    CalendarDate const date { std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
        std::chrono::day(static_cast<unsigned>(*day)) };
    // year_month_day::ok rejects a day past the month's end and month 0 or 13, so "2023-02-29"
    // gives none even though every digit parsed.
    if (!date.ok())
        return std::nullopt;
    return date;
}

json::OrderedJson invoice_json(Invoice const& invoice)
{
    json::OrderedJson out = json::OrderedJson::object();
    out["source"] = invoice.source;
    out["id"] = invoice.id;
    out["number"] = invoice.number;
    out["customerName"] = json::or_null(invoice.customer_name);
    out["email"] = json::or_null(invoice.email);
    out["amountMinor"] = invoice.amount_minor;
    out["currency"] = invoice.currency;
    // An absent due date becomes JSON null, like the other optional fields, rather than an empty
    // string.
    out["due"] = invoice.due ? json::OrderedJson(format_calendar_date(*invoice.due)) : json::OrderedJson(nullptr);
    out["open"] = invoice.open;
    out["link"] = json::or_null(invoice.link);
    return out;
}

}
