/*
 * Checks how stored CSV invoices are read back from the database. SetUp gives each test a fresh
 * in-memory data state. run executes raw SQL through data->db.with, and load_csv_invoices then
 * reads whatever rows the test wrote.
 */
#include <gtest/gtest.h>

#include "invoices/stored_invoices.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

class StoredInvoicesTest : public testing::TempDirTest {
protected:
    void SetUp() override { data = testing::make_test_data_state(temp.path(), testing::DataFile::InMemory); }

    // Because ASSERT_FALSE sits in a void helper, a failed statement stops only this helper, not
    // the calling test.
    void run(std::string_view sql)
    {
        auto done = data->db.with([&](Database& db) { return db.exec(sql); });
        ASSERT_FALSE(done.is_error()) << done.error().text;
    }

    std::shared_ptr<DataState> data;
};

TEST_F(StoredInvoicesTest, ReadsCsvRowsInDueOrderWithPaidOnesAndLenientDates)
{
    // The stripe row is skipped because only the csv source is read. A paid row becomes a closed
    // invoice, and lowercase currency text is kept as written. The impossible date in D-4 still
    // places that row by its text in the order, but the row is read with no due date and stays
    // open. A-9 comes before B-2 at the same due date, although B-2 was inserted first.
    run(R"sql(
INSERT INTO invoices(source, number, customer_name, email, amount_minor, currency, due_date, paid) VALUES
  ('csv', 'B-2', 'Bea', 'bea@example.com', 1000, 'EUR', '2026-02-01', 0),
  ('csv', 'A-9', NULL, NULL, -5, 'usd', '2026-02-01', 1),
  ('csv', 'C-1', 'Cy', 'cy@example.com', 300, 'JPY', NULL, 0),
  ('csv', 'D-4', 'Di', NULL, 42, 'EUR', '2026-02-30', 0),
  ('stripe', 'S-1', 'Other source', NULL, 1, 'EUR', '2026-01-01', 0),
  ('csv', 'E-5', 'Ed', NULL, 7, 'EUR', '2025-12-31', 0);
)sql");
    auto const read = load_csv_invoices(*data);
    ASSERT_FALSE(read.is_error()) << read.error().text;
    auto const& list = read.value();
    std::vector<std::string> numbers;
    for (auto const& invoice : list)
        numbers.push_back(invoice.number);
    // NULL sorts first; the 30 February is kept as text in the order, read without a date.
    EXPECT_EQ(numbers, (std::vector<std::string> { "C-1", "E-5", "A-9", "B-2", "D-4" }));

    // The fields follow Invoice's member order: source, id, number, name, email, amount, currency,
    // due, open, link. For a CSV row the id equals the number, and missing name, email and link
    // stay absent.
    Invoice expected_paid { "csv", "A-9", "A-9", std::nullopt, std::nullopt, -5, "usd",
        CalendarDate { year(2026), month(2), day(1) }, false, std::nullopt };
    EXPECT_EQ(list[2], expected_paid);
    EXPECT_EQ(list[3].customer_name, "Bea");
    EXPECT_EQ(list[3].email, "bea@example.com");
    EXPECT_TRUE(list[3].open);
    EXPECT_EQ(list[0].due, std::nullopt);
    EXPECT_EQ(list[4].due, std::nullopt);
    EXPECT_TRUE(list[4].open);
}

TEST_F(StoredInvoicesTest, AColumnOfTheWrongTypeFailsTheWholeRead)
{
    // A single valid row is read first, so each later failure comes from the bad column alone.
    run("INSERT INTO invoices(source, number, amount_minor, currency, due_date) VALUES ('csv', 'X', 1, 'EUR', NULL)");
    EXPECT_EQ(load_csv_invoices(*data).value().size(), 1u);
    for (std::string_view bad : {
             "UPDATE invoices SET amount_minor = 1.5",
             "UPDATE invoices SET amount_minor = 'lots'",
             "UPDATE invoices SET due_date = x'32303236'",
         }) {
        // The one row is reset to valid values before each bad update, so each case tests a single
        // wrong type. A real, a text in the amount column and a blob in the date column each fail
        // the whole read rather than skipping the row.
        run("UPDATE invoices SET amount_minor = 1, due_date = NULL");
        run(bad);
        auto const read = load_csv_invoices(*data);
        ASSERT_TRUE(read.is_error()) << bad;
        EXPECT_FALSE(read.error().text.empty());
    }
    // Once the table is gone, the read surfaces the database's own message.
    run("DROP TABLE invoices");
    auto const gone = load_csv_invoices(*data);
    ASSERT_TRUE(gone.is_error());
    EXPECT_NE(gone.error().text.find("no such table"), std::string::npos) << gone.error().text;
}

}
}
