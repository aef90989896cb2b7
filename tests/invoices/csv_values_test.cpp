/*
 * Tests how single CSV cells become values: money amounts in minor units, dates in a chosen day
 * order, paid flags, and whole invoice rows. Amounts are scaled by the decimals of the given
 * currency, and the cases pin down how a separator is told apart as thousands or decimal. Date
 * tests first check the raw parts that `scan_date_parts` finds, then how `parse_csv_date` orders
 * and validates them. The row tests use a mapping in which column i holds field i. They check that
 * a row's cells are trimmed, normalised and defaulted, and that the first failing cell alone is
 * reported.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "invoices/csv_amount.h"
#include "invoices/csv_dates.h"
#include "invoices/csv_row.h"

namespace welkinor {
namespace {

using namespace std::chrono;

// Each amount comes back in minor units of its currency: 2 decimals for EUR, 3 for KWD, 0 for JPY.
// A lone separator followed by three digits after a non-zero whole part counts as thousands, so
// "1.234" gives 123400 in EUR. With a whole part of 0 or none it is a fraction, so "0.120" gives
// 12. Parentheses do not make an amount negative. INT64_MAX is 9223372036854775807, which is
// exactly 92233720368547758.07 in cents.
TEST(CsvAmount, ReadsLocalFormsExactly)
{
    struct Case {
        std::string cell;
        std::string currency;
        std::int64_t minor;
    };
    std::vector<Case> const cases {
        { "€ 1.234,56", "EUR", 123456 },
        { "1,234.56", "EUR", 123456 },
        { "1 234,56", "EUR", 123456 },
        { "1'234.56", "EUR", 123456 },
        { "1.234", "EUR", 123400 },
        { "12.345", "EUR", 1234500 },
        { "1.5", "EUR", 150 },
        { "12,50", "EUR", 1250 },
        { "1.234.567", "EUR", 123456700 },
        { ".5", "EUR", 50 },
        { "1.234", "KWD", 1234 },
        { "100", "JPY", 100 },
        { "100.00", "JPY", 100 },
        { "12.3400", "EUR", 1234 },
        { "-75", "EUR", -7500 },
        { "--75", "EUR", -7500 },
        { "EUR -75", "EUR", -7500 },
        { "(75.00)", "EUR", 7500 },
        { "+12", "EUR", 1200 },
        // A single separator with three digits after it and no whole part is a fraction.
        { ".120", "EUR", 12 },
        { "0.120", "EUR", 12 },
        { "-0,100", "EUR", -10 },
        { "0.125", "KWD", 125 },
        { "92233720368547758.07", "EUR", INT64_MAX },
        { "-92233720368547758.07", "EUR", -INT64_MAX },
    };
    for (auto const& c : cases) {
        auto const amount = parse_csv_amount(c.cell, c.currency);
        ASSERT_FALSE(amount.is_error()) << c.cell << ": " << amount.error().text;
        // The value is compared exactly, so extra zeros in the fraction, as in "12.3400", must not
        // change the result.
        EXPECT_EQ(amount.value(), c.minor) << c.cell << " " << c.currency;
    }
}

// The reasons quote the cell as given. Too many decimals for the currency is refused rather than
// rounded. "92233720368547758.08" is one cent beyond INT64_MAX, and seventeen nines times 100 also
// overflow.
TEST(CsvAmount, RefusesWhatIsNoExactAmount)
{
    struct Case {
        std::string cell;
        std::string currency;
        std::string reason;
    };
    std::vector<Case> const cases {
        { "100.50", "JPY", "'100.50' has more decimals than JPY allows" },
        { "12.3456", "EUR", "'12.3456' has more decimals than EUR allows" },
        { ".125", "EUR", "'.125' has more decimals than EUR allows" },
        { "0.125", "EUR", "'0.125' has more decimals than EUR allows" },
        { "5-", "EUR", "'5-' is not an amount" },
        { "n/a", "EUR", "'n/a' is not an amount" },
        { "-", "EUR", "'-' is not an amount" },
        { ",.", "EUR", "',.' is not an amount" },
        // The minus sign stands first or the cell is no amount; the fraction is digits only.
        { "1.-5", "EUR", "'1.-5' is not an amount" },
        { "1-5", "EUR", "'1-5' is not an amount" },
        { "-1,-50", "EUR", "'-1,-50' is not an amount" },
        { "99999999999999999", "EUR", "'99999999999999999' is too large" },
        { "92233720368547758.08", "EUR", "'92233720368547758.08' is too large" },
        { "99999999999999999999999", "JPY", "'99999999999999999999999' is too large" },
    };
    for (auto const& c : cases) {
        auto const amount = parse_csv_amount(c.cell, c.currency);
        // If a case wrongly succeeds, the message prints the value it got.
        ASSERT_TRUE(amount.is_error()) << c.cell << " gave " << amount.value();
        EXPECT_EQ(amount.error().text, c.reason);
    }
}

// The last field of `DatePieces` is true when the first part is written with four digits. "
// 0031/1/2 " sets it although its value is 31. Text after a space, a no-break space or T is
// ignored. A trailing symbol, two or four parts, an empty part, a sign, month names and an
// eleven-digit part all give no pieces.
TEST(CsvDates, ScanDateParts)
{
    struct Case {
        std::string cell;
        std::optional<DatePieces> pieces;
    };
    std::vector<Case> const cases {
        { "31.12.26 10:00", DatePieces { 31, 12, 26, false } },
        { "2026-12-31T00:00:00Z", DatePieces { 2026, 12, 31, true } },
        { " 0031/1/2 ", DatePieces { 31, 1, 2, true } },
        { "31-12-2026\u00A014:00", DatePieces { 31, 12, 2026, false } },
        { "31-12-2026€", std::nullopt },
        { "31-12", std::nullopt },
        { "31-12-2026-1", std::nullopt },
        { "99999999999-1-1", std::nullopt },
        { "31--2026", std::nullopt },
        { "+1-2-3", std::nullopt },
        { "31 Dec 2026", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(scan_date_parts(c.cell), c.pieces) << c.cell;
}

// A four-digit first part is read as the year whatever the chosen order, and two-digit years are
// read as 20xx. Under Ymd, "31-12-26" still gives 31 December 2026, so a short first part is read
// day first. Three-digit years stay as written, year 0 is refused, and month and day are checked
// against the calendar, including leap years.
TEST(CsvDates, ParseDatesInEachOrder)
{
    auto const dec31 = year(2026) / December / 31;
    struct Case {
        std::string cell;
        DateOrder order;
        std::optional<year_month_day> date;
        std::string reason;
    };
    std::vector<Case> const cases {
        { "31-12-2026", DateOrder::Dmy, dec31, "" },
        { "31/12/26", DateOrder::Dmy, dec31, "" },
        { "31.12.2026 14:00", DateOrder::Dmy, dec31, "" },
        { "12/31/2026", DateOrder::Dmy, std::nullopt, "'12/31/2026' is not a real date" },
        { "12/31/2026", DateOrder::Mdy, dec31, "" },
        { "31-12-26", DateOrder::Ymd, dec31, "" },
        { "2026-12-31", DateOrder::Mdy, dec31, "" },
        { "2026-12-31T10:00:00", DateOrder::Dmy, dec31, "" },
        { "1-2-999", DateOrder::Dmy, year(999) / February / 1, "" },
        { "29-02-2028", DateOrder::Dmy, year(2028) / February / 29, "" },
        { "2026-02-30", DateOrder::Ymd, std::nullopt, "'2026-02-30' is not a real date" },
        { "29-02-2026", DateOrder::Dmy, std::nullopt, "'29-02-2026' is not a real date" },
        { "31-04-2026", DateOrder::Dmy, std::nullopt, "'31-04-2026' is not a real date" },
        { "0-1-2026", DateOrder::Dmy, std::nullopt, "'0-1-2026' is not a real date" },
        { "1-13-2026", DateOrder::Dmy, std::nullopt, "'1-13-2026' is not a real date" },
        { "1-1-4294967295", DateOrder::Dmy, std::nullopt, "'1-1-4294967295' is not a real date" },
        { "0000-01-01", DateOrder::Dmy, std::nullopt, "'0000-01-01' is not a real date" },
        { "31 Dec 2026", DateOrder::Dmy, std::nullopt, "'31 Dec 2026' is not a date" },
    };
    for (auto const& c : cases) {
        auto const date = parse_csv_date(c.cell, c.order);
        // An empty reason goes with an expected date. A case without a date must fail with exactly
        // its reason.
        if (c.date) {
            ASSERT_FALSE(date.is_error()) << c.cell << ": " << date.error().text;
            EXPECT_EQ(date.value(), *c.date) << c.cell;
        } else {
            ASSERT_TRUE(date.is_error()) << c.cell;
            EXPECT_EQ(date.error().text, c.reason);
        }
    }
}

TEST(CsvRow, PaidCells)
{
    // Paid words are matched after trimming and ignoring case. "Void", "x", a check mark and words
    // that mean cancelled or uncollectible all count as paid.
    for (std::string const cell : { "Yes", "  JA ", "Betaald", "\u2713", "Void", "x", "GEANNULEERD", "uncollectible" }) {
        auto const paid = parse_paid_cell(cell);
        ASSERT_FALSE(paid.is_error()) << cell;
        EXPECT_EQ(paid.value(), PaidCell::Paid) << cell;
    }
    // An empty or blank cell counts as not paid, the same as an explicit no.
    for (std::string const cell : { "No", "Open", "Outstanding", "", "  ", "0", "Verzonden" }) {
        auto const paid = parse_paid_cell(cell);
        ASSERT_FALSE(paid.is_error()) << cell;
        EXPECT_EQ(paid.value(), PaidCell::NotPaid) << cell;
    }
    auto const partly = parse_paid_cell(" Partly");
    ASSERT_TRUE(partly.is_error());
    // The error quotes the cell untrimmed, leading space included.
    EXPECT_EQ(partly.error().text, "' Partly' in the paid column is neither yes nor no");
}

// Column i holds field i, so a row vector reads in the order number, customer, email, amount,
// currency, due, paid.
Mapping full_mapping()
{
    Mapping mapping;
    mapping.number = 0;
    mapping.customer = 1;
    mapping.email = 2;
    mapping.amount = 3;
    mapping.currency = 4;
    mapping.due = 5;
    mapping.paid = 6;
    return mapping;
}

// The currency cell " usd " is trimmed and uppercased. The number also serves as the id, a "Yes"
// paid cell leaves the invoice not open, and a CSV row carries no link.
TEST(CsvRow, ReadsARowIntoAnInvoice)
{
    auto const invoice
        = parse_csv_invoice_row({ "INV-7", "Acme BV", "ap@acme.example", "1.234,56", " usd ", "31-12-2026", "Yes" }, full_mapping());
    ASSERT_FALSE(invoice.is_error()) << invoice.error().text;
    EXPECT_EQ(invoice->source, "csv");
    EXPECT_EQ(invoice->id, "INV-7");
    EXPECT_EQ(invoice->number, "INV-7");
    EXPECT_EQ(invoice->customer_name, std::optional<std::string>("Acme BV"));
    EXPECT_EQ(invoice->email, std::optional<std::string>("ap@acme.example"));
    EXPECT_EQ(invoice->amount_minor, 123456);
    EXPECT_EQ(invoice->currency, "USD");
    EXPECT_EQ(invoice->due, std::optional<year_month_day>(year(2026) / December / 31));
    EXPECT_FALSE(invoice->open);
    EXPECT_FALSE(invoice->link.has_value());

    // Empty optional cells and a short row: no customer, email or due date, open, default currency.
    auto const sparse = parse_csv_invoice_row({ "INV-8", "", "", "10" }, full_mapping());
    ASSERT_FALSE(sparse.is_error()) << sparse.error().text;
    EXPECT_FALSE(sparse->customer_name.has_value());
    EXPECT_FALSE(sparse->email.has_value());
    EXPECT_FALSE(sparse->due.has_value());
    EXPECT_TRUE(sparse->open);
    EXPECT_EQ(sparse->currency, "EUR");
    EXPECT_EQ(sparse->amount_minor, 1000);
}

// Each row has exactly one reported reason, even when several cells are bad. In the cases, the
// number is checked before the currency, the currency before the due date, and the amount before
// the email and due date. For example, the row with email "x" and due "soon" reports only "no
// amount".
TEST(CsvRow, FirstFailureIsTheOnlyReason)
{
    struct Case {
        std::vector<std::string> cells;
        std::string default_currency;
        std::string reason;
    };
    std::vector<Case> const cases {
        { { "", "", "", "10" }, "EUR", "no invoice number" },
        { { "A", "", "", "10", "€", "31-02-2026" }, "EUR", "'€' is not a currency code like EUR" },
        { { "A", "", "", "10" }, " ", "'' is not a currency code like EUR" },
        { { "A", "", "", "10", "EURO" }, "EUR", "'EURO' is not a currency code like EUR" },
        { { "A", "", "x", "", "", "soon" }, "EUR", "no amount" },
        { { "A", "", "", "ten" }, "EUR", "'ten' is not an amount" },
        { { "A", "", "", "10", "", "31 Dec 2026" }, "EUR", "'31 Dec 2026' is not a date" },
        { { "A", "", "", "10", "", "", "Partly" }, "EUR", "'Partly' in the paid column is neither yes nor no" },
        { { "A", "", "ap@", "10" }, "EUR", "'ap@' is not an email address" },
        { { "A", "", "Ann <ann@example.com>", "10" }, "EUR", "'Ann <ann@example.com>' is not an email address" },
        { { "A", "", "ann@exämple.com", "10" }, "EUR", "'ann@exämple.com' is not an email address" },
        { { "A", "", "a@b.example, c@d.example", "10" }, "EUR", "'a@b.example, c@d.example' is not an email address" },
    };
    for (auto const& c : cases) {
        auto mapping = full_mapping();
        // An empty currency cell falls back to this default. The default " " is trimmed to the
        // empty text quoted in its reason.
        mapping.default_currency = c.default_currency;
        auto const invoice = parse_csv_invoice_row(c.cells, mapping);
        ASSERT_TRUE(invoice.is_error()) << c.reason;
        EXPECT_EQ(invoice.error().text, c.reason);
    }
}

}
}
