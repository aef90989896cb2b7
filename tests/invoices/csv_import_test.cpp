/*
 * Tests importing, clearing and previewing CSV invoices against an in-memory database. The fixture
 * builds a fresh data state per test, runs raw SQL through must to plant rows or triggers, and
 * reads the invoices table back through stored as one string per row ordered by source then
 * number, which the tests compare whole. import expects a successful import_csv_invoices and
 * refusal expects a failing one, so the imports within a test run in order against the same table
 * and each sees what the earlier ones stored.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "invoices/csv_commands.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

class CsvImportTest : public ::testing::Test {
protected:
    // folder is declared before state, so it is already built when its path is passed here.
    CsvImportTest()
        : state(testing::make_test_data_state(folder.path(), testing::DataFile::InMemory))
    {
    }

    void must(std::string const& sql)
    {
        auto const done = state->db.with([&](Database& db) { return db.exec(sql); });
        // An ASSERT in a void helper returns only from must; the test itself carries on.
        ASSERT_FALSE(done.is_error()) << done.error().text;
    }

    // Each stored invoice as "source number paid amount currency due email customer".
    std::vector<std::string> stored()
    {
        std::vector<std::string> rows;
        auto const read = state->db.with([&](Database& db) -> Result<void> {
            // Null columns print as '-' so each row keeps eight space-separated fields; paid reads
            // back as 0 or 1.
            auto statement = TRY(db.prepare(
                "SELECT source || ' ' || number || ' ' || paid || ' ' || amount_minor || ' ' || currency || ' '"
                " || ifnull(due_date, '-') || ' ' || ifnull(email, '-') || ' ' || ifnull(customer_name, '-')"
                " FROM invoices ORDER BY source, number"));
            while (TRY(statement.step()) == StepResult::Row)
                rows.push_back(TRY(statement.text(0)));
            return ok();
        });
        // EXPECT rather than ASSERT because this helper returns a value.
        EXPECT_FALSE(read.is_error()) << read.error().text;
        return rows;
    }

    CsvImportResult import(std::string const& text, Mapping const& mapping)
    {
        auto result = import_csv_invoices(*state, text, mapping);
        EXPECT_FALSE(result.is_error()) << (result.is_error() ? result.error().text : "");
        // On failure an empty result is returned so the test goes on with the failure already
        // recorded.
        return result.is_error() ? CsvImportResult {} : result.release_value();
    }

    std::string refusal(std::string const& text, Mapping const& mapping)
    {
        auto result = import_csv_invoices(*state, text, mapping);
        EXPECT_TRUE(result.is_error());
        // Gives empty text when the import succeeded, so the comparison with the expected refusal
        // fails as well.
        return result.is_error() ? result.error().text : "";
    }

    testing::TempDir folder;
    std::shared_ptr<DataState> state;
};

// Number, customer, email, amount, due, paid.
Mapping file_mapping(bool full_list)
{
    // Indexes follow header, Number at 0 through Paid at 5; full_list marks the file as the
    // complete list of invoices.
    Mapping mapping;
    mapping.number = 0;
    mapping.customer = 1;
    mapping.email = 2;
    mapping.amount = 3;
    mapping.due = 4;
    mapping.paid = 5;
    mapping.full_list = full_list;
    return mapping;
}

constexpr char const* header = "Number,Customer,Email,Amount,Due,Paid\n";

TEST_F(CsvImportTest, ImportTwiceAddsThenUpdatesWithoutClosing)
{
    // 31-12-2026 is stored as 2026-12-31; "1.234,50" has a dot for thousands and a comma for
    // decimals, giving 123450 minor units; "no" and an empty paid cell both store 0; with no
    // currency column the rows take EUR.
    std::string const text = std::string(header) + "1,Ann,ann@example.com,10.00,31-12-2026,no\n"
        + "2,Bob,bob@example.com,\"1.234,50\",01-01-2027,\n";
    auto const first = import(text, file_mapping(true));
    EXPECT_EQ(json::dump(csv_import_json(first)), R"({"added":2,"updated":0,"closed":0,"problems":[]})");
    auto const second = import(text, file_mapping(true));
    EXPECT_EQ(json::dump(csv_import_json(second)), R"({"added":0,"updated":2,"closed":0,"problems":[]})");
    EXPECT_EQ(stored(), (std::vector<std::string> {
        "csv 1 0 1000 EUR 2026-12-31 ann@example.com Ann",
        "csv 2 0 123450 EUR 2027-01-01 bob@example.com Bob",
    }));

    // A later file takes every value: an emptied cell clears the stored one, "yes" sets paid.
    import(std::string(header) + "1,,,5,,yes\n", file_mapping(false));
    // Amount 5 becomes 500, paid becomes 1, and the emptied customer, email and due cells read
    // back as '-'.
    EXPECT_EQ(stored().front(), "csv 1 1 500 EUR - - -");
}

TEST_F(CsvImportTest, AFullListClosesStoredUnpaidInvoicesMissingFromIt)
{
    // Same number as csv 2 but another source, so no CSV import ever updates or closes it.
    must("INSERT INTO invoices(source, number, amount_minor, currency) VALUES ('stripe', '2', 100, 'EUR')");
    import(std::string(header) + "1,,,1,,\n2,,,2,,\n3,,,3,,\n4,,,4,,yes\n", file_mapping(true));

    // Without the full-list mark nothing is closed.
    auto const partial = import(std::string(header) + "1,,,1,,\n", file_mapping(false));
    EXPECT_EQ(partial.closed, 0u);

    // 2 is missing, 3 is in the file but its row cannot be read: both are closed; 4 was paid already.
    auto const full = import(std::string(header) + "1,,,1,,\n3,,,lots,,\n", file_mapping(true));
    EXPECT_EQ(json::dump(csv_import_json(full)),
        R"({"added":0,"updated":1,"closed":2,"problems":[{"line":3,"reason":"'lots' is not an amount"}]})");
    // Closed invoices keep their amounts and only get paid set to 1.
    EXPECT_EQ(stored(), (std::vector<std::string> {
        "csv 1 0 100 EUR - - -",
        "csv 2 1 200 EUR - - -",
        "csv 3 1 300 EUR - - -",
        "csv 4 1 400 EUR - - -",
        "stripe 2 0 100 EUR - - -",
    }));
}

TEST_F(CsvImportTest, ProblemsCarryThePhysicalLinesOfTheirRows)
{
    // Line 2 blank, 3 fine, 4-5 a quoted customer over two lines, 6 blank, 7 bad, 8 a repeat of 1.
    std::string const text = std::string(header) + "\n"
        + "1,Ann,ann@example.com,10,,\n"
        + "2,\"Bob\nBuilder\",bob@example.com,10,,\n"
        + "\n"
        + "3,Cy,cy@,10,,\n"
        + "1,Ann again,ann@example.com,20,,\n"
        + "inv-1,Di,,10,,\n";
    auto const result = import(text, file_mapping(false));
    EXPECT_EQ(json::dump(csv_import_json(result)),
        R"({"added":3,"updated":0,"closed":0,"problems":[)"
        R"({"line":7,"reason":"'cy@' is not an email address"},)"
        R"({"line":8,"reason":"invoice 1 appears twice; the first one was kept"}]})");
    // The quoted newline is kept inside the customer name; rows sort by number as text, so "1" <
    // "2" < "inv-1".
    EXPECT_EQ(stored(), (std::vector<std::string> {
        "csv 1 0 1000 EUR - ann@example.com Ann",
        "csv 2 0 1000 EUR - bob@example.com Bob\nBuilder",
        "csv inv-1 0 1000 EUR - - Di",
    }));
}

TEST_F(CsvImportTest, RefusedFilesLeaveTheTableUntouched)
{
    import(std::string(header) + "1,,,1,,\n", file_mapping(true));
    auto const before = stored();

    struct Case {
        std::string label;
        std::string text;
        Mapping mapping;
        std::string refusal;
    };
    // Copies the full mapping and clears one column through a pointer to member, as in
    // without(&Mapping::amount).
    auto without = [](auto field) {
        auto mapping = file_mapping(true);
        mapping.*field = std::nullopt;
        return mapping;
    };
    auto no_number_no_email = without(&Mapping::number);
    no_number_no_email.email = std::nullopt;
    std::string too_many = header;
    // i runs from 0 to 5000 inclusive: 5001 rows, one over the limit.
    for (int i = 0; i <= 5000; ++i)
        too_many += std::to_string(i) + ",,,1,,\n";
    std::vector<Case> const cases {
        { "number and email missing", "not even read", no_number_no_email, "Pick the column with the invoice number." },
        { "amount missing", header, without(&Mapping::amount), "Pick the column with the amount." },
        { "due missing", header, without(&Mapping::due), "Pick the column with the due date." },
        { "email missing", header, without(&Mapping::email), "Pick the column with the email address." },
        { "no row reads", std::string(header) + "7,,,,,\n8,,,,,\n9,,,,,\n", file_mapping(true),
            "No invoice could be read. Line 2: no amount" },
        { "header only", header, file_mapping(true), "The file has no invoices." },
        { "over 5 MB", std::string(csv_max_bytes + 1, 'a'), file_mapping(true),
            "That file is over 5 MB. Export only unpaid invoices and try again." },
        { "over 5000 rows", too_many, file_mapping(true), "The file has more than 5000 invoices. Export only unpaid ones." },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal(c.text, c.mapping), c.refusal) << c.label;
    // Not one of the refused files changed the single row stored before them.
    EXPECT_EQ(stored(), before);
}

TEST_F(CsvImportTest, ADatabaseFailureRollsTheWholeImportBack)
{
    import(std::string(header) + "1,,,1,,\n2,,,2,,\n", file_mapping(true));
    // The trigger rejects only the insert of 'boom'; row 1's amount would become 900 in the same
    // file, so an unchanged table shows that update was undone too.
    must("CREATE TRIGGER refuse_boom BEFORE INSERT ON invoices WHEN NEW.number = 'boom'"
         " BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
    auto const before = stored();
    // The error text is the trigger's own message.
    EXPECT_EQ(refusal(std::string(header) + "1,,,9,,\nboom,,,1,,\n", file_mapping(true)), "boom refused");
    EXPECT_EQ(stored(), before);
}

TEST_F(CsvImportTest, ClearDeletesOnlyCsvInvoicesAndCountsThem)
{
    must("INSERT INTO invoices(source, number, amount_minor, currency) VALUES ('stripe', 'in_1', 100, 'EUR')");
    import(std::string(header) + "1,,,1,,\n2,,,2,,yes\n3,,,3,,\n", file_mapping(true));
    auto const first = invoices_csv_clear(*state);
    ASSERT_FALSE(first.is_error()) << first.error().text;
    // Counts all three CSV rows, the paid one included, while the stripe row stays.
    EXPECT_EQ(first.value(), 3);
    auto const second = invoices_csv_clear(*state);
    ASSERT_FALSE(second.is_error()) << second.error().text;
    // A second clear finds no CSV rows and returns 0 without failing.
    EXPECT_EQ(second.value(), 0);
    EXPECT_EQ(stored(), (std::vector<std::string> { "stripe in_1 0 100 EUR - - -" }));
}

TEST(CsvPreview, GuessSampleAndProblems)
{
    std::string text = "Factuurnummer;Klantnaam;E-mail;Bedrag;Vervaldatum;Betaald\n";
    // Rows 1-5 are complete, with amounts "1.234,51" to "1.234,55" and dues 15-01-2026 to
    // 15-05-2026; rows 6-30 carry only a number.
    for (int i = 1; i <= 30; ++i) {
        if (i <= 5)
            text += "F-" + std::to_string(i) + ";Klant " + std::to_string(i) + ";k@example.nl;\"1.234,5" + std::to_string(i)
                + "\";15-0" + std::to_string(i) + "-2026;nee\n";
        else
            text += "F-" + std::to_string(i) + ";;;;;\n";
    }
    auto const preview = invoices_csv_preview(text);
    ASSERT_FALSE(preview.is_error()) << preview.error().text;
    auto const& reply = preview.value();
    EXPECT_EQ(json::dump(reply["headers"]), R"(["Factuurnummer","Klantnaam","E-mail","Bedrag","Vervaldatum","Betaald"])");
    // Headers are matched to columns by their text; no currency column, so EUR serves as default;
    // day 15 cannot be a month, which fits dmy with dateOrderUnsure false.
    EXPECT_EQ(json::dump(reply["mapping"]), R"({"number":0,"customer":1,"email":2,"amount":3,"currency":null,"due":4,)"
                                            R"("paid":5,"defaultCurrency":"EUR","dateOrder":"dmy","fullList":true})");
    EXPECT_EQ(reply["dateOrderUnsure"], false);
    // 30 data rows, the header not counted.
    EXPECT_EQ(reply["rows"], 30);
    ASSERT_EQ(reply["sample"].size(), 5u);
    EXPECT_EQ(reply["sample"][0]["number"], "F-1");
    // F-5's "1.234,55" gives 123455 minor units.
    EXPECT_EQ(reply["sample"][4]["amountMinor"], 123455);
    ASSERT_EQ(reply["problems"].size(), 20u);
    EXPECT_EQ(json::dump(reply["problems"][0]), R"({"line":7,"reason":"no amount"})");
    EXPECT_EQ(reply["problems"][19]["line"], 26);

    // An empty file is refused before any mapping is guessed.
    auto const refused = invoices_csv_preview("");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text, "The file has no header line.");
}

}
}
