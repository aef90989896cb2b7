/*
 * Checks the money helpers through table-driven cases: currency exponents, formatting of minor
 * amounts, days overdue, per-currency totals, calendar date reading and writing, and the JSON form
 * of an invoice. Each loop runs over a brace list of cases and streams the case inputs into the
 * failure message, so a failing row names itself. The invoice helper builds a minimal open
 * invoice, and later tests vary only its currency, amount, due date and open flag.
 */
#include <limits>

#include <gtest/gtest.h>

#include "invoices/money.h"

namespace welkinor {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// The two ends of the signed 64-bit range test formatting and summing at their limits; the minimum
// has no positive counterpart, so its magnitude ends in 808 while the maximum ends in 807.
constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();

// The cases show that the lookup ignores letter case but not length or spacing: an extra letter, a
// missing letter, a leading space and the empty code all fall through to the default exponent of
// 2.
TEST(CurrencyExponent, TableCodesInAnyCaseAndEverythingElseTwo)
{
    struct Case {
        std::string_view code;
        int exponent;
    };
    for (auto const& c : std::initializer_list<Case> { { "JPY", 0 }, { "jpy", 0 }, { "KrW", 0 }, { "XPF", 0 },
             { "BIF", 0 }, { "VUV", 0 }, { "KWD", 3 }, { "bhd", 3 }, { "TND", 3 }, { "EUR", 2 }, { "XYZ", 2 },
             { "", 2 }, { "JPYX", 2 }, { "JP", 2 }, { " JPY", 2 } })
        EXPECT_EQ(currency_exponent(c.code), c.exponent) << c.code;
}

// The sign always comes before the symbol or code, and codes shown without a symbol are
// upper-cased and followed by a space, so the empty code leaves just the space; for example -5 in
// CHF at exponent 2 is 0.05, printed as "-CHF 0.05". Only the whole part is grouped by thousands,
// and the fraction keeps all its digits, so 1005 at exponent 3 is 1.005.
TEST(FormatMoney, ExamplesZeroAndThreeDecimalsAndExtremes)
{
    struct Case {
        std::int64_t amount;
        std::string_view code;
        std::string_view text;
    };
    for (auto const& c : std::initializer_list<Case> {
             { 123456, "EUR", "€1,234.56" },
             { -123456, "eur", "-€1,234.56" },
             { 500000, "JPY", "¥500,000" },
             { 1234567, "KWD", "KWD 1,234.567" },
             { -5, "CHF", "-CHF 0.05" },
             { 0, "USD", "$0.00" },
             { 1234567, "INR", "₹12,345.67" },
             { 100, "eur", "€1.00" },
             { 1, "XYZ", "XYZ 0.01" },
             { 1, "", " 0.01" },
             { -50, "EUR", "-€0.50" },
             { -50, "chf", "-CHF 0.50" },
             { 1005, "BHD", "BHD 1.005" },
             { 1000, "BHD", "BHD 1.000" },
             { 5, "OMR", "OMR 0.005" },
             { -999, "TND", "-TND 0.999" },
             { 0, "KRW", "KRW 0" },
             { -1234, "vnd", "-VND 1,234" },
             { 123, "JPY", "¥123" },
             { 1000, "JPY", "¥1,000" },
             { 99, "GBP", "£0.99" },
             { 100000, "GBP", "£1,000.00" },
             { 12345678901, "USD", "$123,456,789.01" },
             { i64_max, "EUR", "€92,233,720,368,547,758.07" },
             { i64_min, "EUR", "-€92,233,720,368,547,758.08" },
             { i64_max, "JPY", "¥9,223,372,036,854,775,807" },
             { i64_min, "XOF", "-XOF 9,223,372,036,854,775,808" },
             { i64_min, "KWD", "-KWD 9,223,372,036,854,775.808" },
         })
        EXPECT_EQ(format_money(c.amount, c.code), c.text) << c.amount << " " << c.code;
}

// Builds a CSV-sourced invoice whose id and number are the same text; due defaults to none and
// open to true, matching what most tests need.
Invoice invoice(std::string currency, std::int64_t amount, std::optional<CalendarDate> due = std::nullopt,
    bool open = true)
{
    Invoice out;
    out.source = "csv";
    out.id = out.number = "INV-1";
    out.currency = std::move(currency);
    out.amount_minor = amount;
    out.due = due;
    out.open = open;
    return out;
}

TEST(DaysOverdue, CountsWholeDaysOnlyForOpenInvoicesDueBeforeToday)
{
    // The expected days are today minus the due date, counted only when positive: due the day
    // before gives 1, due today or later gives nothing, and a closed invoice or one without a due
    // date also gives nothing. Due dates one and two years back give 365 and 730.
    CalendarDate const today { year(2026), month(3), day(1) };
    struct Case {
        std::optional<CalendarDate> due;
        bool open;
        std::optional<std::int64_t> days;
    };
    for (auto const& c : std::initializer_list<Case> {
             { CalendarDate { year(2026), month(2), day(28) }, true, 1 },
             { CalendarDate { year(2026), month(3), day(1) }, true, std::nullopt },
             { CalendarDate { year(2026), month(3), day(2) }, true, std::nullopt },
             { CalendarDate { year(2026), month(2), day(28) }, false, std::nullopt },
             { std::nullopt, true, std::nullopt },
             { CalendarDate { year(2025), month(3), day(1) }, true, 365 },
             { CalendarDate { year(2024), month(3), day(1) }, true, 730 },
         }) {
        // The due date is written into the failure message with the date formatter, or as "none"
        // when absent.
        EXPECT_EQ(days_overdue(invoice("EUR", 100, c.due, c.open), today), c.days)
            << (c.due ? format_calendar_date(*c.due) : "none");
    }
}

// Totals keep the order in which each currency first appears and match codes by exact text, so
// "eur" forms its own entry apart from "EUR". The third field counts invoices: EUR sums 100 + -30
// = 70 over 2 invoices.
TEST(CurrencyTotals, FirstAppearanceOrderAndExactCurrencyText)
{
    std::vector<Invoice> const list { invoice("EUR", 100), invoice("USD", 7), invoice("EUR", -30),
        invoice("eur", 5) };
    auto const totals = currency_totals(list);
    EXPECT_EQ(totals, (std::vector<CurrencyTotal> { { "EUR", 70, 2 }, { "USD", 7, 1 }, { "eur", 5, 1 } }));
    EXPECT_TRUE(currency_totals({}).empty());
}

TEST(CurrencyTotals, ASumBeyondTheRangeMarksOnlyItsOwnCurrencyAndNeverWraps)
{
    // One below the maximum plus 1 lands exactly on the maximum, which still counts as a sum.
    std::vector<Invoice> const at_edge { invoice("USD", i64_max - 1), invoice("USD", 1) };
    EXPECT_EQ(currency_totals(at_edge), (std::vector<CurrencyTotal> { { "USD", i64_max, 2 } }));

    // Past the range, later amounts never bring the sum back into it.
    std::vector<Invoice> const over { invoice("USD", i64_max), invoice("EUR", 1), invoice("USD", 1),
        invoice("USD", -5), invoice("EUR", 2) };
    auto const too_much = currency_totals(over);
    // USD leaves the range at its second invoice; its total becomes absent while its count keeps
    // growing to 3. EUR, interleaved with it, still sums 1 + 2 = 3 over 2 invoices.
    EXPECT_EQ(too_much, (std::vector<CurrencyTotal> { { "USD", std::nullopt, 3 }, { "EUR", 3, 2 } }));
    // An absent total is formatted as a sentence rather than an amount; the EUR total of 3 at
    // exponent 2 becomes "€0.03".
    EXPECT_EQ(format_total(too_much[0]), "The invoices in USD add up to more than Welkinor can count.");
    EXPECT_EQ(format_total(too_much[1]), "€0.03");

    // Going below the minimum is handled the same way as going above the maximum.
    std::vector<Invoice> const under { invoice("JPY", i64_min), invoice("JPY", -1) };
    EXPECT_EQ(currency_totals(under), (std::vector<CurrencyTotal> { { "JPY", std::nullopt, 2 } }));
}

TEST(CalendarDate, ReadsOnlyRealDatesInTheStoredForm)
{
    // Only the stored form is accepted: a four-digit year, a two-digit month and a two-digit day
    // joined by hyphens, naming a day that exists. A leap day is read in a leap year. A day 30 in
    // February, month 0 or 13, a short field, another separator, a trailing space or a sign before
    // the year all give nothing.
    EXPECT_EQ(parse_calendar_date("2026-02-28"), (CalendarDate { year(2026), month(2), day(28) }));
    EXPECT_EQ(parse_calendar_date("2024-02-29"), (CalendarDate { year(2024), month(2), day(29) }));
    for (std::string_view bad : { "2026-02-30", "2026-13-01", "2026-2-28", "26-02-28", "2026/02/28", "2026-02-28 ",
             "", "2026-00-10", "+026-02-28", "2026-02-2x" })
        EXPECT_EQ(parse_calendar_date(bad), std::nullopt) << bad;
    // Writing pads the year to four digits, so year 987 comes out as 0987.
    EXPECT_EQ(format_calendar_date({ year(987), month(1), day(5) }), "0987-01-05");
}

// Keys come out in a fixed order with camelCase names. Quotes inside text are escaped, the due
// date is written in its stored text form, and absent optional fields are written as null rather
// than left out.
TEST(InvoiceJson, KeysInOrderWithNullsAndTheDateText)
{
    auto full = invoice("EUR", 12345, CalendarDate { year(2026), month(1), day(9) });
    full.source = "stripe";
    full.id = "in_1";
    full.number = "A-7";
    full.customer_name = "Ada \"Co\"";
    full.email = "ada@example.com";
    full.link = "https://pay.example/1";
    EXPECT_EQ(json::dump(invoice_json(full)),
        R"({"source":"stripe","id":"in_1","number":"A-7","customerName":"Ada \"Co\"","email":"ada@example.com",)"
        R"("amountMinor":12345,"currency":"EUR","due":"2026-01-09","open":true,"link":"https://pay.example/1"})");
    // A negative amount is written unchanged, and a closed invoice gives open false.
    EXPECT_EQ(json::dump(invoice_json(invoice("EUR", -1, std::nullopt, false))),
        R"({"source":"csv","id":"INV-1","number":"INV-1","customerName":null,"email":null,)"
        R"("amountMinor":-1,"currency":"EUR","due":null,"open":false,"link":null})");
}

}
}
