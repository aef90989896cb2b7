/*
 * Tests how a CSV's header row is turned into a column mapping, and how that mapping is stored as
 * JSON. `table_of` builds a `CsvTable` by hand, so `guess_mapping` can be fed chosen headers and
 * due-date cells without parsing any text. The table-driven cases cover how header names are
 * normalised, which header wins each field, how the date order is guessed from due cells, and how
 * `mapping_json` and `read_mapping` round-trip a mapping and report faults.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "invoices/csv_mapping.h"

namespace welkinor {
namespace {

CsvTable table_of(std::vector<std::string> headers, std::vector<std::vector<std::string>> rows = {})
{
    CsvTable table;
    table.headers = std::move(headers);
    std::uint64_t line = 2;
    for (auto& cells : rows)
        table.rows.push_back({ line++, std::move(cells) });
    return table;
}

// The cases show that normalising lowercases letters, including accented ones. Spaces, hyphens and
// underscores are removed, while dots, question marks and tabs are kept.
TEST(CsvMapping, NormalisedHeaders)
{
    struct Case {
        std::string header;
        std::string normalised;
    };
    std::vector<Case> const cases {
        { "Invoice Number", "invoicenumber" },
        { "E-mail", "email" },
        { "Due_Date", "duedate" },
        { "Nr.", "nr." },
        { "Paid?", "paid?" },
        { "ÉCHÉANCE\tDate", "échéance\tdate" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalise_header(c.header), c.normalised) << c.header;
}

// Columns in the order number, customer, email, amount, currency, due, paid.
struct Columns {
    // Each column is an optional index. It is empty when no header was chosen for that field.
    CsvColumn number, customer, email, amount, currency, due, paid;
};

// `label` names the failing case, and the trailing text names the field, so one failure points to
// one column of one case.
void expect_columns(Mapping const& mapping, Columns const& want, std::string const& label)
{
    EXPECT_EQ(mapping.number, want.number) << label << ": number";
    EXPECT_EQ(mapping.customer, want.customer) << label << ": customer";
    EXPECT_EQ(mapping.email, want.email) << label << ": email";
    EXPECT_EQ(mapping.amount, want.amount) << label << ": amount";
    EXPECT_EQ(mapping.currency, want.currency) << label << ": currency";
    EXPECT_EQ(mapping.due, want.due) << label << ": due";
    EXPECT_EQ(mapping.paid, want.paid) << label << ": paid";
}

TEST(CsvMapping, HeaderGuess)
{
    // `none` stands for a field that no header should claim.
    constexpr auto none = std::nullopt;
    struct Case {
        std::string label;
        std::vector<std::string> headers;
        Columns want;
    };
    // Each case gives headers in file order and the expected index for each field. The labels
    // state the precedence rules: an earlier rule beats a header further left, "customer number"
    // is not an invoice number, headers with money words keep a header away from paid, and empty
    // headers are never taken.
    std::vector<Case> const cases {
        { "an English export",
            { "Invoice Number", "Customer Name", "Email", "Amount Due", "Currency", "Due Date", "Status" },
            { 0, 1, 2, 3, 4, 5, 6 } },
        { "a Dutch export", { "Factuurnummer", "Klantnaam", "E-mail", "Bedrag", "Vervaldatum", "Betaald" },
            { 0, 1, 2, 3, none, 4, 5 } },
        { "rule 1 of number beats rule 3 on the first header", { "Invoice date", "Invoice number" },
            { 1, none, none, none, none, none, none } },
        { "email first, then customer", { "Customer", "Customer email" }, { none, 0, 1, none, none, none, none } },
        { "customer number is no invoice number", { "Customer number", "Name" },
            { none, 1, none, none, none, none, none } },
        { "money words keep paid away", { "Total", "Total paid", "Tax total" },
            { none, none, none, 0, none, none, none } },
        { "status column as paid", { "Status", "Open amount" }, { none, none, none, 1, none, none, 0 } },
        { "an earlier rule wins over a header further left", { "Total", "Outstanding" },
            { none, none, none, 1, none, none, none } },
        { "empty headers are never taken", { "", "#", "Due" }, { 1, none, none, none, none, 2, none } },
        { "paid dates are no paid column", { "Paid at", "Paid" }, { none, none, none, none, none, none, 1 } },
    };
    // The guess is made from headers only, with no rows. It always gives EUR as the default
    // currency and a full list, whatever the headers are.
    for (auto const& c : cases) {
        auto const guess = guess_mapping(table_of(c.headers));
        expect_columns(guess.mapping, c.want, c.label);
        EXPECT_EQ(guess.mapping.default_currency, "EUR");
        EXPECT_TRUE(guess.mapping.full_list);
    }
}

// Each case places its cells under a "Due date" header. The expected order and unsure flag show
// how conflicts are settled. A day above 12 settles day first. 03/15 settles month first. A cell
// that fits both ways gives day first but unsure. Mixed forms fall back to day first: unsure after
// an ISO date, but sure when the cells contradict each other.
TEST(CsvMapping, DateOrderGuessFromTheDueCells)
{
    struct Case {
        std::vector<std::string> cells;
        DateOrder order;
        bool unsure;
    };
    std::vector<Case> const cases {
        { { "01-02-2026", "15-03-2026" }, DateOrder::Dmy, false },
        { { "03/15/2026" }, DateOrder::Mdy, false },
        { { "01/02/2026" }, DateOrder::Dmy, true },
        { { "2026-02-01" }, DateOrder::Ymd, false },
        { { "2026-02-01", "01-02-2026" }, DateOrder::Dmy, true },
        { { "12/31/2026", "31-12-2026" }, DateOrder::Dmy, false },
        { { "", "not a date", "2026-12-31T00:00:00Z" }, DateOrder::Ymd, false },
        { { "soon" }, DateOrder::Dmy, false },
    };
    for (auto const& c : cases) {
        std::vector<std::vector<std::string>> rows;
        // Every row puts the same number in column 0 and the case's cell in column 1, the due
        // column.
        for (auto const& cell : c.cells)
            rows.push_back({ "A", cell });
        auto const guess = guess_mapping(table_of({ "Number", "Due date" }, rows));
        EXPECT_EQ(guess.mapping.date_order, c.order) << c.cells.front();
        EXPECT_EQ(guess.date_order_unsure, c.unsure) << c.cells.front();
    }
    // No due column: day first, and sure of it. A row too short for the due column is passed by.
    auto const without = guess_mapping(table_of({ "Number" }, { { "03/15/2026" } }));
    EXPECT_EQ(without.mapping.date_order, DateOrder::Dmy);
    EXPECT_FALSE(without.date_order_unsure);
    // The one-cell row has no due cell and is skipped. The order then comes only from 03/15/2026,
    // which makes it month first.
    auto const short_row = guess_mapping(table_of({ "Number", "Due" }, { { "A" }, { "B", "03/15/2026" } }));
    EXPECT_EQ(short_row.mapping.date_order, DateOrder::Mdy);
}

// Fields not set here keep their defaults and are written as null. The expected text fixes the key
// order: the seven columns first, then default currency, date order and full list.
TEST(CsvMapping, MappingJsonBothWays)
{
    Mapping mapping;
    mapping.number = 0;
    mapping.amount = 3;
    mapping.due = 4;
    mapping.email = 2;
    mapping.date_order = DateOrder::Mdy;
    mapping.full_list = false;
    mapping.default_currency = "USD";
    auto const written = mapping_json(mapping);
    EXPECT_EQ(json::dump(written),
        R"({"number":0,"customer":null,"email":2,"amount":3,"currency":null,"due":4,"paid":null,)"
        R"("defaultCurrency":"USD","dateOrder":"mdy","fullList":false})");
    // Reading back what was written must give an equal mapping. A dump followed by a parse must
    // lose nothing.
    auto const read = read_mapping(json::Json::parse(json::dump(written)));
    ASSERT_FALSE(read.is_error()) << read.error().text;
    EXPECT_EQ(read.value(), mapping);

    // Absent columns are null; the array form holds the ten values in order.
    auto const sparse = read_mapping(json::Json::parse(R"({"amount":1,"defaultCurrency":"EUR","dateOrder":"ymd","fullList":true,"other":5})"));
    ASSERT_FALSE(sparse.is_error()) << sparse.error().text;
    EXPECT_EQ(sparse->amount, CsvColumn(1));
    EXPECT_FALSE(sparse->number.has_value());
    // The array form gives the seven columns, then currency, order and flag, in the same order as
    // the object's keys.
    auto const array = read_mapping(json::Json::parse(R"([0,null,2,3,null,4,null,"EUR","dmy",true])"));
    ASSERT_FALSE(array.is_error()) << array.error().text;
    EXPECT_EQ(array->due, CsvColumn(4));
    EXPECT_EQ(array->date_order, DateOrder::Dmy);
}

// Only a substring of each error text is matched. The cases show that `dateOrder` and
// `defaultCurrency` are required, that an unknown order is refused with the list of allowed
// values, and that a negative column index is refused.
TEST(CsvMapping, MappingJsonFaults)
{
    struct Case {
        std::string json;
        std::string fault;
    };
    std::vector<Case> const cases {
        { R"({"defaultCurrency":"EUR","fullList":true})", "missing field `dateOrder`" },
        { R"({"dateOrder":"dmy","fullList":true})", "missing field `defaultCurrency`" },
        { R"({"defaultCurrency":"EUR","dateOrder":"dym","fullList":true})",
            "unknown variant `dym`, expected one of `ymd`, `dmy`, `mdy`" },
        { R"({"number":-1,"defaultCurrency":"EUR","dateOrder":"dmy","fullList":true})", "invalid value" },
    };
    for (auto const& c : cases) {
        auto const read = read_mapping(json::Json::parse(c.json));
        ASSERT_TRUE(read.is_error()) << c.json;
        EXPECT_NE(read.error().text.find(c.fault), std::string::npos) << read.error().text;
    }
}

}
}
