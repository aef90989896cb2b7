/*
 * Tests the invoice overview that merges imported CSV invoices with a connected Stripe account,
 * run against a fake Stripe server and an in-memory database. The fixture points the Stripe base
 * URL setting at the fake server, adds connections with or without a stored key, and inserts
 * invoice rows with raw SQL. `overview` runs `read_invoices_overview` with a clock fixed at noon
 * UTC on `today`, and turns a run that does not finish within sixty seconds into an error. The
 * cases cover ordering, which invoices are left out, totals per currency, Stripe failures and a
 * database fault.
 */
#include <gtest/gtest.h>

#include "data/connections.h"
#include "data/settings.h"
#include "invoices/invoice_overview.h"
#include "invoices/stripe_connection.h"
#include "platform/secret_store_memory.h"
#include "stripe_fixture.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using namespace std::chrono;
namespace fake_stripe = testing::fake_stripe;

// Noon UTC on 2026-03-10: "today" in the pinned UTC zone.
sys_days const today { year(2026) / March / 10 };

// Converts a day to Unix seconds, the form in which the fake Stripe invoices take their due dates.
std::int64_t seconds_at(sys_days day) { return duration_cast<seconds>(day.time_since_epoch()).count(); }

class InvoiceOverviewTest : public testing::StripeTest {
protected:
    // The Stripe base setting must be saved before any overview runs, so that Stripe calls go to
    // the fake server.
    void SetUp() override
    {
        data = testing::make_test_data_state(temp.path(), testing::DataFile::InMemory, store);
        ASSERT_FALSE(save_setting(*data, stripe_base_setting, stripe.base_url()).is_error());
    }

    void run(std::string const& sql)
    {
        // Runs the statement through the database that the data state guards, and fails the test
        // on any SQL error.
        auto done = data->db.with([&](Database& db) { return db.exec(sql); });
        ASSERT_FALSE(done.is_error()) << done.error().text;
    }

    void connect_stripe_account(std::optional<std::string_view> key)
    {
        // Passing no key adds the connection without a stored key, which leads to the key-missing
        // error path.
        ASSERT_FALSE(add_connection(*data, "stripe", "Stripe (test mode)", R"({"mode":"test","restricted":true})", key)
                .is_error());
    }

    Result<json::OrderedJson> overview()
    {
        // The clock is built fresh on each call and fixed at 12:00 on `today`, so days overdue are
        // counted from that day.
        auto clock = std::make_shared<time::FixedClock>(today + hours(12));
        // `run_task` yields nothing when the task does not finish within 60 seconds. That case is
        // reported as an error rather than a hang.
        auto done = testing::run_task(runtime, read_invoices_overview(network(), data, clock), seconds(60));
        if (!done)
            return Error { "the overview did not finish" };
        return std::move(*done);
    }

    testing::TempDir temp;
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DataState> data;
};

// With no connection, Stripe is never asked, and every field is null, zero or empty.
TEST_F(InvoiceOverviewTest, NothingConnectedAndNothingImported)
{
    auto const reply = overview();
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    EXPECT_EQ(json::dump(reply.value()),
        R"({"stripeId":null,"stripeName":null,"stripeError":null,"csvCount":0,"csvOpen":0,"overdue":[],"totals":[]})");
    EXPECT_TRUE(stripe.requests().empty());
}

// Of the CSV rows, only C-5 (5 days) and C-1 (1 day) are overdue. A row due today, a paid row, a
// zero amount, a credit, a row without a due date and the future Stripe invoice are all left out.
// On the tie at 5 days, CSV comes before Stripe. `csvOpen` is 6 because only the paid row is
// excluded from it.
TEST_F(InvoiceOverviewTest, BothSourcesMostDaysFirstCsvBeforeStripeOnATie)
{
    run(R"sql(
INSERT INTO invoices(source, number, customer_name, email, amount_minor, currency, due_date, paid) VALUES
  ('csv', 'C-5', 'Five', 'five@example.com', 1000, 'EUR', '2026-03-05', 0),
  ('csv', 'C-1', NULL, NULL, 250, 'EUR', '2026-03-09', 0),
  ('csv', 'C-today', 'Today', NULL, 700, 'EUR', '2026-03-10', 0),
  ('csv', 'C-paid', 'Paid', NULL, 700, 'EUR', '2026-01-01', 1),
  ('csv', 'C-zero', 'Zero', NULL, 0, 'EUR', '2026-01-01', 0),
  ('csv', 'C-credit', 'Credit', NULL, -300, 'EUR', '2026-01-01', 0),
  ('csv', 'C-nodue', 'No due', NULL, 900, 'EUR', NULL, 0);
)sql");
    connect_stripe_account(stripe.accepted_key());
    stripe.set_invoices({
        fake_stripe::invoice({ .id = "in_usd", .number = "S-3",
            .customer = std::pair { std::optional<std::string>("Sam"), std::optional<std::string>() },
            .amount_remaining = 4200, .currency = "usd", .due_date = seconds_at(today - days(3)) }),
        fake_stripe::invoice({ .id = "in_tie", .number = "S-5", .customer_name = "Tia", .customer_email = "tia@example.com",
            .amount_remaining = 1, .currency = "eur", .due_date = seconds_at(today - days(5)) }),
        fake_stripe::invoice({ .id = "in_future", .amount_remaining = 5, .due_date = seconds_at(today + days(1)) }),
    });
    auto const reply = overview();
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    auto const& value = reply.value();
    EXPECT_EQ(value["stripeId"], 1);
    EXPECT_EQ(value["stripeName"], "Stripe (test mode)");
    EXPECT_EQ(value["stripeError"], nullptr);
    EXPECT_EQ(value["csvCount"], 7);
    EXPECT_EQ(value["csvOpen"], 6);
    EXPECT_EQ(json::dump(value["overdue"]),
        R"([{"source":"csv","number":"C-5","customer":"Five","email":"five@example.com","amount":"€10.00","daysOverdue":5},)"
        R"({"source":"stripe","number":"S-5","customer":"Tia","email":"tia@example.com","amount":"€0.01","daysOverdue":5},)"
        R"({"source":"stripe","number":"S-3","customer":"Sam","email":null,"amount":"$42.00","daysOverdue":3},)"
        R"({"source":"csv","number":"C-1","customer":null,"email":null,"amount":"€2.50","daysOverdue":1}])");
    // The totals add up the overdue invoices per currency. EUR is 1000 + 250 + 1 = 1251 cents over
    // 3 invoices. The Stripe currency "usd" is shown as USD.
    EXPECT_EQ(json::dump(value["totals"]),
        R"([{"currency":"EUR","amount":"€12.51","count":3},{"currency":"USD","amount":"$42.00","count":1}])");
}

// Neither a missing key nor a refused key makes the overview fail. The Stripe error is reported in
// its own field, the connection name stays, and the CSV overdue list and totals are still filled.
TEST_F(InvoiceOverviewTest, AStripeFailureIsItsErrorAndTheCsvPartStands)
{
    run("INSERT INTO invoices(source, number, amount_minor, currency, due_date) VALUES ('csv', 'C-9', 900, 'GBP', '2026-03-01')");
    connect_stripe_account(std::nullopt);
    auto const missing = overview();
    ASSERT_FALSE(missing.is_error()) << missing.error().text;
    EXPECT_EQ(missing.value()["stripeError"], stripe_key_missing_text);
    EXPECT_EQ(missing.value()["stripeName"], "Stripe (test mode)");
    EXPECT_EQ(json::dump(missing.value()["totals"]), R"([{"currency":"GBP","amount":"£9.00","count":1}])");
    EXPECT_TRUE(stripe.requests().empty());

    // Removing the first connection leaves only the connection with the revoked key.
    run("DELETE FROM connections");
    connect_stripe_account("rk_test_revoked0000");
    auto const refused = overview();
    ASSERT_FALSE(refused.is_error()) << refused.error().text;
    EXPECT_EQ(refused.value()["stripeError"], stripe_refused_key_text);
    EXPECT_EQ(refused.value()["overdue"].size(), 1u);
    EXPECT_EQ(refused.value()["csvCount"], 1);
}

// Each amount is 5e18 cents, which is below INT64_MAX of about 9.22e18. Their sum of 1e19 is not.
// The EUR total becomes a message with its count of 2, while each invoice and the USD total are
// still shown.
TEST_F(InvoiceOverviewTest, ATotalBeyondTheCountableRangeIsSaidOnItsOwnLineAndTheRestStands)
{
    // Two 17-digit amounts in a two-decimal currency: each fits, their sum does not.
    run(R"sql(
INSERT INTO invoices(source, number, amount_minor, currency, due_date) VALUES
  ('csv', 'H-1', 5000000000000000000, 'EUR', '2026-03-01'),
  ('csv', 'H-2', 5000000000000000000, 'EUR', '2026-03-02'),
  ('csv', 'U-1', 4200, 'USD', '2026-03-03');
)sql");
    auto const reply = overview();
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    auto const& value = reply.value();
    EXPECT_EQ(value["csvCount"], 3);
    EXPECT_EQ(value["overdue"].size(), 3u);
    EXPECT_EQ(value["overdue"][0]["amount"], "€50,000,000,000,000,000.00");
    EXPECT_EQ(json::dump(value["totals"]),
        R"([{"currency":"EUR","amount":"The invoices in EUR add up to more than Welkinor can count.","count":2},)"
        R"({"currency":"USD","amount":"$42.00","count":1}])");
}

// Unlike a Stripe failure, a missing invoices table fails the whole overview, and the SQLite error
// text is passed on.
TEST_F(InvoiceOverviewTest, ADatabaseFaultFailsTheOverview)
{
    run("DROP TABLE invoices");
    auto const reply = overview();
    ASSERT_TRUE(reply.is_error());
    EXPECT_NE(reply.error().text.find("no such table: invoices"), std::string::npos) << reply.error().text;
}

}
}
