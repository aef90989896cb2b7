/*
 * Drives the invoice-chasing job end to end through the shared chasing fixture, then reads back
 * what each run left behind. That means the run's status and summary, the approvals awaiting the
 * owner, the invoice and digest items, the log, the job's saved state and the texts sent to the
 * phone. Tests seed invoices as CSV rows or through a fake Stripe server, queue model answers,
 * move the fixture clock and change rows by hand between runs, since each run starts from what the
 * earlier ones stored. The second block connects a Stripe account before every test.
 */
#include <gtest/gtest.h>

#include "approvals/approval_decision.h"
#include "core/json.h"
#include "jobs/invoice_chasing/chasing_fixture.h"
#include "support/fake_stripe_server.h"

namespace welkinor {
namespace {

using testing::CsvRow;

// Adds nothing to the chasing fixture; it only gives these tests their own suite name.
class ChasingRunTest : public testing::ChasingTest { };

TEST_F(ChasingRunTest, AFriendlyReminderAtThreeDaysCarriesTheProgramsOwnFacts)
{
    // Kept because the approval's meta records this connection id.
    auto const mailbox = add_mailbox();
    // The row reads number, name, address, amount in minor units, currency and due date, so 123456
    // becomes €1,234.56 below; with the fixture clock on 14 December 2026, a due date of the 11th
    // is three days overdue, the first default stage.
    add_csv({ "F-1001", "Jane Doe", "jane@example.com", 123456, "EUR", "2026-12-11" });
    // The model answers with placeholders; the job fills them with its own invoice number, amount
    // and date and drops the trailing newline, as the stored body shows.
    answer("Hi Jane,\n\nJust a note that invoice [INVOICE] for [AMOUNT] was due on [DUE DATE].\n\nBest,\nSam\n");

    auto const finished = run();
    EXPECT_EQ(finished.status, "ok") << finished.error.value_or("");
    // One reminder takes the singular; later tests show paid and withdrawn counts appear only when
    // they are not zero.
    EXPECT_EQ(finished.summary, "1 overdue, 1 reminder drafted");

    // The stage key joins the invoice ref and the stage number, and dry_run 0 marks a real run's
    // draft.
    EXPECT_EQ(rows("SELECT to_addr || '|' || subject || '|' || stage_key || '|' || status || '|' || dry_run FROM approvals"),
        (std::vector<std::string> { "jane@example.com|Reminder: invoice F-1001|invoice:csv:F-1001:stage:1|pending|0" }));
    // The date is written out in words and the amount with its symbol and thousands separator.
    EXPECT_EQ(rows("SELECT body FROM approvals"),
        (std::vector<std::string> {
            "Hi Jane,\n\nJust a note that invoice F-1001 for €1,234.56 was due on 11 December 2026.\n\nBest,\nSam" }));
    // The mailbox by its id and its creation time, which tell it from a later one given the same id.
    auto const created = rows(fmt::format("SELECT created_at FROM connections WHERE id = {}", mailbox)).at(0);
    // inReplyTo null and an empty references list mean the reminder starts a new thread rather
    // than answering a mail.
    EXPECT_EQ(rows("SELECT meta_json FROM approvals"),
        (std::vector<std::string> { fmt::format(
            R"({{"connectionCreatedAt":"{}","connectionId":{},"inReplyTo":null,"references":[]}})", created, mailbox) }));

    // The model saw the rules, the owner's name and the customer only as marked data.
    auto const requests = provider.requests();
    // One drafted reminder makes exactly one request to the model provider.
    ASSERT_EQ(requests.size(), 1u);
    auto const body = json::parse(requests.front().body);
    ASSERT_FALSE(body.is_error());
    auto const& messages = body.value()["messages"];
    EXPECT_TRUE(messages[0]["content"].get<std::string>().starts_with(
        "You write payment reminder emails for a small business owner called Sam Lee.\n\nWrite as a small business"));
    // The user message names the stage, the count of earlier reminders, the days overdue and the
    // tagged customer name; the invoice number, amount and due date are not in it.
    EXPECT_EQ(messages[1]["content"], "Reminder: friendly (0 earlier reminders sent).\nThe invoice is 3 days overdue.\n"
                                      "<customer_name>Jane Doe</customer_name>");
    // The model's answer is capped at 500 tokens.
    EXPECT_EQ(body.value()["max_tokens"], 500);

    // Each invoice looked at leaves an item keyed by its ref, with what the run did (here drafted)
    // and the facts the digest shows.
    EXPECT_EQ(rows("SELECT ref || ' ' || data_json FROM items WHERE kind = 'invoice'"),
        (std::vector<std::string> { R"(invoice:csv:F-1001 {"action":"drafted","amount":"€1,234.56","customer":"Jane Doe",)"
                                    R"("daysOverdue":3,"number":"F-1001","stage":"friendly"})" }));
    // The digest totals the overdue invoices per currency with their count, then lists each
    // reminder waiting for approval.
    EXPECT_EQ(rows("SELECT data_json FROM items WHERE kind = 'digest'"),
        (std::vector<std::string> { json::dump(json::Json { { "text",
            "1 overdue invoice:\n  €1,234.56 in EUR (1)\n\n\U0001F4DD 1 reminder to approve:\n"
            "  \u2022 F-1001 Jane Doe \u2014 €1,234.56, 3 days late (friendly)\n" } }) }));
    // The saved state lists the refs the job has drafted for; later tests show a ref leaves it
    // once its invoice is paid or its Stripe account is removed.
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'invoice-chasing'"), R"({"chased":["invoice:csv:F-1001"]})");
    ASSERT_EQ(phone->texts().size(), 1u);
    // The single phone text is titled by the job and carries the short form of the digest.
    EXPECT_EQ(phone->texts().front().title, "Invoice chasing");
    EXPECT_EQ(phone->texts().front().short_text, "1 overdue, 1 to approve, 0 paid since chasing");
    EXPECT_EQ(phone->announced().size(), 1u);

    // Nothing new: the digest is recorded but not sent.
    EXPECT_EQ(run().summary, "1 overdue, 0 reminders drafted");
    // A second digest item is stored for the second run, yet the phone still holds only the first
    // text, since nothing new was drafted.
    EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE kind = 'digest'"), 2);
    EXPECT_EQ(phone->texts().size(), 1u);
}

TEST_F(ChasingRunTest, StagesFollowTheirDayCountsAndTheGapsSinceTheLastReminder)
{
    add_mailbox();
    // Due 1 December with the default stages of 3, 10 and 21 days; each later stage also needs the
    // gap between its day count and the previous one to have passed since the last reminder was
    // settled or sent.
    add_csv({ "F-1", "Ann", "ann@example.com", 5000, "EUR", "2026-12-01" });
    // Reads the status of the approval for one stage of F-1, empty when that stage was never
    // drafted.
    auto const stage_of = [&](std::string_view key) {
        return rows(fmt::format("SELECT status FROM approvals WHERE stage_key = 'invoice:csv:F-1:stage:{}'", key));
    };
    // Marks a stage's approval as rejected through the app at a given time, the state a skipped
    // reminder leaves.
    auto const settle = [&](int stage, std::string_view when) {
        must(fmt::format("UPDATE approvals SET status = 'rejected', decided_via = 'app', decided_at = '{}' "
                         "WHERE stage_key = 'invoice:csv:F-1:stage:{}'",
            when, stage));
    };
    // The action of the newest invoice item, or an empty string before any run has stored one.
    auto const action = [&] {
        auto const last = rows("SELECT data_json FROM items WHERE kind = 'invoice' ORDER BY id DESC LIMIT 1");
        return last.empty() ? std::string() : json::parse(last.front()).value()["action"].get<std::string>();
    };

    // Two days overdue: nothing yet. Three: the friendly one.
    clock->set(at(2026, 12, 3));
    // On 3 December F-1 is 2 days overdue, under the 3 the friendly stage needs.
    EXPECT_EQ(run().summary, "1 overdue, 0 reminders drafted");
    EXPECT_EQ(action(), "not-yet");
    clock->set(at(2026, 12, 4));
    EXPECT_EQ(run().summary, "1 overdue, 1 reminder drafted");
    EXPECT_EQ(stage_of("1"), (std::vector<std::string> { "pending" }));
    // While it waits, no later stage is looked at.
    clock->set(at(2026, 12, 20));
    // On 20 December F-1 is 19 days overdue, past the firm stage's 10, but the pending friendly
    // draft makes the run report waiting instead.
    EXPECT_EQ(run().summary, "1 overdue, 0 reminders drafted");
    EXPECT_EQ(action(), "waiting");

    // Skipped on the 9th: the firm stage needs 10 days overdue and 7 days since.
    settle(1, "2026-12-09T10:00:00.000Z");
    // On the 15th F-1 is 14 days overdue but only 6 days past the skip on the 9th, short of the
    // 7-day gap (10 minus 3).
    clock->set(at(2026, 12, 15));
    run();
    EXPECT_EQ(action(), "not-yet");
    // The 16th is 7 days after the skip, so the firm draft is made, with its own subject line.
    clock->set(at(2026, 12, 16));
    run();
    EXPECT_EQ(action(), "drafted");
    EXPECT_EQ(rows("SELECT subject FROM approvals WHERE stage_key = 'invoice:csv:F-1:stage:2'"),
        (std::vector<std::string> { "Invoice F-1 is overdue" }));

    // Sent on the 16th: the final one needs 11 days since.
    must("UPDATE approvals SET status = 'sent', decided_at = '2026-12-10T08:00:00.000Z' "
         "WHERE stage_key = 'invoice:csv:F-1:stage:2'");
    // The time it was sent counts, not the earlier decision.
    must("INSERT INTO sent(approval_id, job_id, to_addr, stage_key, sent_at) SELECT id, job_id, to_addr, stage_key, "
         "'2026-12-16T08:05:00.000Z' FROM approvals WHERE stage_key = 'invoice:csv:F-1:stage:2'");
    // The 26th is 10 days after the send on the 16th, one short of 21 minus 10; counted from the
    // decision on the 10th it would already be 16.
    clock->set(at(2026, 12, 26));
    run();
    EXPECT_EQ(action(), "not-yet");
    // The 27th reaches 11 days, and the final stage is drafted.
    clock->set(at(2026, 12, 27));
    run();
    EXPECT_EQ(action(), "drafted");
    EXPECT_EQ(rows("SELECT subject FROM approvals WHERE stage_key = 'invoice:csv:F-1:stage:3'"),
        (std::vector<std::string> { "Final reminder: invoice F-1" }));

    settle(3, "2026-12-27T12:00:00.000Z");
    // With all three stages used, a much later run reports done and drafts no fourth approval.
    clock->set(at(2027, 2, 1));
    run();
    EXPECT_EQ(action(), "done");
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals"), 3);
}

// A draft the checks refuse, and an answer with no text at all, both give the standard wording
// with a log line that says why.
struct RefusedDraft {
    // The model's reply queued for the single draft.
    char const* answer;
    // The reason expected inside the parentheses of the info log line.
    char const* reason;
};

// Runs one test for each RefusedDraft in the instantiation below.
class StandardWordingTest : public testing::ChasingTest, public ::testing::WithParamInterface<RefusedDraft> { };

TEST_P(StandardWordingTest, TheDraftGoesOutInTheStandardWordingWithALogLine)
{
    add_mailbox();
    // The name's spaces are trimmed and only the first word greets, giving Hi Zoë; BHD has three
    // minor digits, so 1005 reads BHD 1.005; due 10 December it is four days overdue, still the
    // friendly stage.
    add_csv({ "F-2", "  Zoë  van Dijk", "zoe@example.com", 1005, "BHD", "2026-12-10" });
    answer(GetParam().answer);

    EXPECT_EQ(run().status, "ok");
    // The standard wording fills the same facts itself and signs with the owner's full name.
    EXPECT_EQ(rows("SELECT body FROM approvals"),
        (std::vector<std::string> { "Hi Zoë,\n\nA quick reminder that invoice F-2 for BHD 1.005 was due on "
                                    "10 December 2026. It may simply have slipped through; if it is already paid, "
                                    "thank you, and please ignore this message.\n\nBest regards,\nSam Lee" }));
    // Exactly one log row, at info level, since falling back does not fail the run.
    EXPECT_EQ(rows("SELECT level || ' ' || source || ' ' || message FROM log"),
        (std::vector<std::string> { fmt::format(
            "info invoice-chasing invoice F-2: the AI draft was not used ({}); the standard wording was", GetParam().reason) }));
}

// A reply with a link, and a reply of only spaces that holds no placeholders at all.
INSTANTIATE_TEST_SUITE_P(RefusedDrafts, StandardWordingTest,
    ::testing::Values(RefusedDraft { "Hi Zoë, please pay [AMOUNT] for [INVOICE] at https://pay.example today.", "it wrote a link" },
        RefusedDraft { "   ", "it left out the amount or the invoice number" }));

TEST_F(ChasingRunTest, APaidInvoiceHasItsWaitingReminderWithdrawnAndCountsAsPaidSince)
{
    add_mailbox();
    // 700 and 900 cents in USD, due 1 and 2 December, both past three days.
    add_csv({ "F-3", "Bo", "bo@example.com", 700, "USD", "2026-12-01" });
    add_csv({ "F-4", "Cy", "cy@example.com", 900, "USD", "2026-12-02" });
    EXPECT_EQ(run().summary, "2 overdue, 2 reminders drafted");

    // Marking F-3 paid in the table is what the second run sees as paid since chasing.
    must("UPDATE invoices SET paid = 1 WHERE number = 'F-3'");
    auto const second = run();
    // F-3's pending friendly reminder is withdrawn, rejected with welkinor as the decider, while
    // F-4's stays pending.
    EXPECT_EQ(second.summary, "1 overdue, 0 reminders drafted, 1 paid since chasing, 1 withdrawn (paid)");
    EXPECT_EQ(rows("SELECT stage_key || ' ' || status || ' ' || COALESCE(decided_via, '-') FROM approvals ORDER BY id"),
        (std::vector<std::string> {
            "invoice:csv:F-3:stage:1 rejected welkinor", "invoice:csv:F-4:stage:1 pending -" }));
    // F-3 drops out of the chased list once it is paid.
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'invoice-chasing'"), R"({"chased":["invoice:csv:F-4"]})");
    // Read by run id, since the first run also stored a digest.
    auto const digest = rows(fmt::format("SELECT data_json FROM items WHERE kind = 'digest' AND run_id = {}", second.id));
    ASSERT_EQ(digest.size(), 1u);
    // Only F-4's $9.00 remains in the total; its reminder from the first run is still waiting, and
    // F-3 appears as paid since.
    EXPECT_EQ(json::parse(digest.front()).value()["text"],
        "1 overdue invoice:\n  $9.00 in USD (1)\n\n\u23F3 1 earlier reminder still wait for you.\n\n"
        "\u2705 1 chased invoice paid since.\n");
}

TEST_F(ChasingRunTest, TwelveDueGiveTheTenMostOverdueDraftedAndTheRestNotYet)
{
    add_mailbox();
    // Twelve invoices due 1 to 12 November, numbered N-01 to N-12, without names and each with an
    // address.
    for (unsigned day = 1; day <= 12; ++day)
        add_csv({ fmt::format("N-{:02}", day), std::nullopt, fmt::format("c{}@example.com", day), 100, "EUR",
            fmt::format("2026-11-{:02}", day) });
    // No address, and one that is no address: counted, never drafted, no item.
    add_csv({ "N-13", "Nobody", std::nullopt, 100, "EUR", "2026-11-01" });
    // A text that is not an address counts the same as no address.
    add_csv({ "N-14", "Broken", "not an address", 100, "EUR", "2026-11-01" });
    // Not overdue: due today, paid, nothing owed.
    add_csv({ "N-15", "Today", "t@example.com", 100, "EUR", "2026-12-14" });
    // The seventh field marks the row paid.
    add_csv({ "N-16", "Paid", "p@example.com", 100, "EUR", "2026-11-01", true });
    // A negative amount means nothing is owed, so the row is not overdue.
    add_csv({ "N-17", "Credit", "cr@example.com", -100, "EUR", "2026-11-01" });

    auto const finished = run();
    // 14 is the twelve addressed invoices plus the two without a usable address; drafts stop at
    // ten.
    EXPECT_EQ(finished.summary, "14 overdue, 10 reminders drafted");
    // The ten drafted are the most overdue, N-01 through N-10, in that order.
    EXPECT_EQ(rows("SELECT to_addr FROM approvals ORDER BY id"),
        (std::vector<std::string> { "c1@example.com", "c2@example.com", "c3@example.com", "c4@example.com",
            "c5@example.com", "c6@example.com", "c7@example.com", "c8@example.com", "c9@example.com",
            "c10@example.com" }));
    // The two left over are reported as not-yet with no stage.
    EXPECT_EQ(rows("SELECT ref || ' ' || json_extract(data_json, '$.action') || ' ' || "
                   "COALESCE(json_extract(data_json, '$.stage'), 'null') FROM items WHERE kind = 'invoice' AND "
                   "json_extract(data_json, '$.action') <> 'drafted'"),
        (std::vector<std::string> { "invoice:csv:N-11 not-yet null", "invoice:csv:N-12 not-yet null" }));
    // Only the twelve with an address leave an invoice item.
    EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE kind = 'invoice'"), 12);
    auto const digest = json::parse(rows("SELECT data_json FROM items WHERE kind = 'digest'").front()).value();
    // 14 × 100 cents totals €14.00, the two address-less invoices included.
    EXPECT_TRUE(digest["text"].get<std::string>().starts_with("14 overdue invoices:\n  €14.00 in EUR (14)\n"));
    EXPECT_TRUE(digest["text"].get<std::string>().ends_with("\n\u26A0\uFE0F 2 overdue invoices without an email address.\n"));
}

TEST_F(ChasingRunTest, ATotalBeyondTheCountableRangeIsSaidInTheDigestAndTheRunGoesOn)
{
    add_mailbox();
    // Each 5 × 10^18 amount fits in a signed 64-bit integer, but the two sum to 10^19, past its
    // maximum of about 9.22 × 10^18.
    add_csv({ "H-1", "Big", "big@example.com", 5000000000000000000, "EUR", "2026-12-01" });
    add_csv({ "H-2", "Bigger", "bigger@example.com", 5000000000000000000, "EUR", "2026-12-02" });
    // One answer per invoice, since each draft makes its own model request.
    answer("Hi,\n\nInvoice [INVOICE] for [AMOUNT] is open.\n\nBest regards,");
    answer("Hi,\n\nInvoice [INVOICE] for [AMOUNT] is open.\n\nBest regards,");

    auto const finished = run();
    // The oversized total must not fail the run.
    EXPECT_EQ(finished.status, "ok") << finished.error.value_or("");
    EXPECT_EQ(finished.summary, "2 overdue, 2 reminders drafted");
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals"), 2);
    auto const digest = json::parse(rows("SELECT data_json FROM items WHERE kind = 'digest'").front()).value();
    // The digest says the EUR total is beyond counting but still gives the count of 2.
    EXPECT_TRUE(digest["text"].get<std::string>().starts_with(
        "2 overdue invoices:\n  The invoices in EUR add up to more than Welkinor can count. (2)\n\n"))
        << digest["text"];
    // The phone still receives its one text.
    EXPECT_EQ(phone->texts().size(), 1u);
}

TEST_F(ChasingRunTest, ADigitAgainstAPlaceholderSendsTheStandardWording)
{
    add_mailbox();
    // 1000 cents shows as €10.00 in the standard wording below.
    add_csv({ "D-01", "Jane Doe", "jane@example.com", 1000, "EUR", "2026-12-11" });
    // A digit glued after the amount, before the amount, and after the invoice number.
    for (std::string_view glued : { "Invoice [INVOICE] for [AMOUNT]0 is open.", "Invoice [INVOICE] for 9[AMOUNT] is open.",
             "Invoice [INVOICE]7 for [AMOUNT] is open." }) {
        SCOPED_TRACE(glued);
        // Clearing approvals lets each pass draft stage 1 again for the same invoice.
        must("DELETE FROM approvals");
        answer(std::string(glued));
        EXPECT_EQ(run().summary, "1 overdue, 1 reminder drafted");
        EXPECT_EQ(rows("SELECT body FROM approvals"),
            (std::vector<std::string> { "Hi Jane,\n\nA quick reminder that invoice D-01 for €10.00 was due on 11 "
                                        "December 2026. It may simply have slipped through; if it is already paid, "
                                        "thank you, and please ignore this message.\n\nBest regards,\nSam Lee" }));
    }
}

TEST_F(ChasingRunTest, ADryRunWithdrawsNothingAndDraftsTheSameAgain)
{
    add_mailbox();
    add_csv({ "D-1", "Di", "di@example.com", 4200, "EUR", "2026-12-01" });
    add_csv({ "D-2", "Ed", "ed@example.com", 4200, "EUR", "2026-12-01" });
    EXPECT_EQ(run().summary, "2 overdue, 2 reminders drafted");
    // D-1 is paid, and D-2's reminder is deleted so that D-2 is due for a first reminder again.
    must("UPDATE invoices SET paid = 1 WHERE number = 'D-1'");
    must("DELETE FROM approvals WHERE stage_key LIKE 'invoice:csv:D-2:%'");

    // A true argument makes a dry run; both runs must report the same.
    auto const first = run(true);
    auto const second = run(true);
    for (auto const& dry : { first, second }) {
        // D-1 still counts as paid since chasing, but the summary has no withdrawn count.
        EXPECT_EQ(dry.summary, "1 overdue, 1 reminder drafted, 1 paid since chasing");
        // Each dry run stores its own D-2 draft with dry_run set, and the first did not stop the
        // second from drafting again.
        EXPECT_EQ(rows(fmt::format("SELECT stage_key || ' ' || dry_run FROM approvals WHERE run_id = {}", dry.id)),
            (std::vector<std::string> { "invoice:csv:D-2:stage:1 1" }));
    }
    // The paid invoice's reminder still waits; the saved list is the real run's.
    EXPECT_EQ(rows("SELECT status FROM approvals WHERE stage_key = 'invoice:csv:D-1:stage:1'"),
        (std::vector<std::string> { "pending" }));
    // The chased list still holds D-1, as the real run saved it.
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'invoice-chasing'"),
        R"({"chased":["invoice:csv:D-1","invoice:csv:D-2"]})");
    // Only the real run's digest reached the phone.
    EXPECT_EQ(phone->texts().size(), 1u);
}

TEST_F(ChasingRunTest, RunsThatCannotChaseFailWithTheirTexts)
{
    auto const failed = [&](std::optional<std::vector<std::string>> connectors) {
        auto job = std::make_shared<JobDef>(*chasing_job());
        if (connectors)
            job->connectors = *connectors;
        auto const summary = testing::run_task(runtime, execute_job_run(runtime, approvals, job, false));
        EXPECT_TRUE(summary && !summary->is_error());
        return summary && !summary->is_error() ? summary->value().error.value_or("<none>") : "<no run>";
    };
    // A job whose connectors lack an invoice source fails with its own text.
    EXPECT_EQ(failed(std::vector<std::string> { "mail" }), "this job did not declare an invoice connector");
    // With no invoices stored the run fails with a text pointing to Invoices, even though no
    // mailbox has been added yet in this test.
    EXPECT_EQ(failed(std::nullopt), "No invoices yet. Connect Stripe or import a CSV under Invoices.");

    // Only paid rows: a quiet run that sends nothing.
    add_csv({ "P-1", "Pa", "pa@example.com", 100, "EUR", "2026-11-01", true });
    // A paid row alone needs no mailbox: the run succeeds and its digest says nothing is overdue.
    auto const quiet = run();
    EXPECT_EQ(quiet.summary, "0 overdue, 0 reminders drafted");
    EXPECT_EQ(rows("SELECT data_json FROM items WHERE kind = 'digest'"),
        (std::vector<std::string> { R"({"text":"No overdue invoices.\n"})" }));

    // An overdue invoice with an address needs a mailbox.
    add_csv({ "P-2", "Pb", "pb@example.com", 100, "EUR", "2026-11-01" });
    // Once an overdue invoice with an address exists, the missing mailbox fails the run.
    EXPECT_EQ(failed(std::nullopt), "No mailbox is connected yet. Add one under Your mail.");
}

}
}

namespace welkinor {
namespace {

// The same job with a Stripe account on the fake Stripe server.
class StripeChasingTest : public testing::ChasingTest {
protected:
    // Stores the fake server's address as stripe.base and only then adds the Stripe connection.
    void SetUp() override
    {
        ChasingTest::SetUp();
        must(fmt::format("INSERT INTO settings(key, value) VALUES ('stripe.base', '{}')", stripe.base_url()));
        connect_stripe();
    }

    void connect_stripe()
    {
        // Adds a stripe connection with a test-mode configuration and the key the fake server
        // accepts; a later test scripts a refusal of it.
        auto const added = add_connection(
            *state->data, "stripe", "Stripe (test mode)", R"({"mode":"test","restricted":true})", stripe.accepted_key());
        ASSERT_FALSE(added.is_error()) << added.error().text;
    }

    // Seconds since 1970 of midday in the test's zone on that day.
    static std::int64_t due_on(int year, unsigned month, unsigned day)
    {
        // Converts the fixture's at() time point to whole seconds since the epoch, the unit these
        // Stripe due dates use.
        return std::chrono::duration_cast<std::chrono::seconds>(at(year, month, day).time_since_epoch()).count();
    }

    static json::Json open_invoice(std::string id, std::int64_t due, std::string email = "kim@example.com")
    {
        return testing::fake_stripe::invoice({ .id = id,
            .number = "S-" + id,
            .customer = std::pair<std::optional<std::string>, std::optional<std::string>> { "Kim Park", email },
            .amount_remaining = 250000,
            .currency = "usd",
            .due_date = due,
            .hosted_invoice_url = "https://invoice.stripe.example/i/" + id });
    }

    // Each test gets its own fake server, filled through set_invoices.
    testing::FakeStripeServer stripe;
};

TEST_F(StripeChasingTest, AStripeReminderCarriesThePaymentLinkBeforeTheSignOff)
{
    add_mailbox();
    // Due 11 December, three days before the fixture's day.
    stripe.set_invoices({ open_invoice("in_1", due_on(2026, 12, 11)) });
    // A reply without placeholders falls back to the standard wording.
    answer("no placeholders at all");

    EXPECT_EQ(run().summary, "1 overdue, 1 reminder drafted");
    EXPECT_EQ(rows("SELECT to_addr || '|' || subject || '|' || stage_key FROM approvals"),
        (std::vector<std::string> { "kim@example.com|Reminder: invoice S-in_1|invoice:stripe:in_1:stage:1" }));
    // The hosted payment link goes in its own paragraph before the sign-off.
    EXPECT_EQ(rows("SELECT body FROM approvals"),
        (std::vector<std::string> { "Hi Kim,\n\nA quick reminder that invoice S-in_1 for $2,500.00 was due on "
                                    "11 December 2026. It may simply have slipped through; if it is already paid, "
                                    "thank you, and please ignore this message.\n\nYou can view and pay the invoice "
                                    "here: https://invoice.stripe.example/i/in_1\n\nBest regards,\nSam Lee" }));
    ASSERT_FALSE(stripe.requests().empty());
    // The job calls Stripe with the stored key as a bearer token.
    EXPECT_EQ(stripe.requests().front().header("Authorization"), "Bearer " + stripe.accepted_key());
}

TEST_F(StripeChasingTest, PaidInStripeWithdrawsTheWaitingReminderAndCountsAsPaidSince)
{
    add_mailbox();
    stripe.set_invoices({ open_invoice("in_1", due_on(2026, 12, 1)), open_invoice("in_2", due_on(2026, 12, 1)) });
    EXPECT_EQ(run().summary, "2 overdue, 2 reminders drafted");

    // in_1 was paid: Stripe no longer lists it among the open invoices.
    stripe.set_invoices({ open_invoice("in_2", due_on(2026, 12, 1)) });
    auto const second = run();
    // in_1 counts as paid since chasing and its pending reminder is withdrawn.
    EXPECT_EQ(second.summary, "1 overdue, 0 reminders drafted, 1 paid since chasing, 1 withdrawn (paid)");
    EXPECT_EQ(rows("SELECT stage_key || ' ' || status || ' ' || COALESCE(decided_via, '-') FROM approvals ORDER BY id"),
        (std::vector<std::string> {
            "invoice:stripe:in_1:stage:1 rejected welkinor", "invoice:stripe:in_2:stage:1 pending -" }));
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'invoice-chasing'"), R"({"chased":["invoice:stripe:in_2"]})");

    // The account removed: its waiting reminder goes, without counting anything as paid.
    must("DELETE FROM connections WHERE kind = 'stripe'");
    // A CSV row due today gives the run an invoice without adding anything overdue.
    add_csv({ "C-1", "Lee", "lee@example.com", 100, "EUR", "2026-12-14" });
    // With the account gone, in_2's reminder is withdrawn with its own reason and nothing is
    // counted as paid.
    EXPECT_EQ(run().summary, "0 overdue, 0 reminders drafted, 1 withdrawn (Stripe disconnected)");
    // Both Stripe refs have left the chased list.
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'invoice-chasing'"), R"({"chased":[]})");
}

TEST_F(StripeChasingTest, AListCutOffAtThePageLimitWithdrawsNothingAndCountsNothingPaid)
{
    add_mailbox();
    // A reminder of an invoice beyond the 2000 that one read sees.
    stripe.set_invoices({ open_invoice("in_far", due_on(2026, 12, 1)) });
    EXPECT_EQ(run().summary, "1 overdue, 1 reminder drafted");
    // Clearing the log leaves only this run's lines to check.
    must("DELETE FROM log");

    std::vector<json::Json> many;
    // 2000 open invoices due 20 December, not yet overdue, come first and push in_far beyond what
    // one read returns.
    for (int i = 0; i < 2000; ++i)
        many.push_back(open_invoice(fmt::format("in_{:04}", i), due_on(2026, 12, 20)));
    many.push_back(open_invoice("in_far", due_on(2026, 12, 1)));
    stripe.set_invoices(std::move(many));

    auto const cut = run();
    EXPECT_EQ(cut.status, "ok") << cut.error.value_or("");
    // Nothing in the cut list is overdue, and the unseen in_far is neither withdrawn nor counted
    // as paid.
    EXPECT_EQ(cut.summary, "0 overdue, 0 reminders drafted");
    EXPECT_EQ(rows("SELECT status FROM approvals"), (std::vector<std::string> { "pending" }));
    // in_far stays chased.
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'invoice-chasing'"), R"({"chased":["invoice:stripe:in_far"]})");
    // The cut-off is logged as a warning, not as a failure.
    EXPECT_EQ(rows("SELECT level || ' ' || message FROM log"),
        (std::vector<std::string> { "warn Stripe could not be read: Stripe has more open invoices than Welkinor reads "
                                    "in one go, so the list was cut off" }));
    auto const digest = rows(fmt::format("SELECT data_json FROM items WHERE kind = 'digest' AND run_id = {}", cut.id));
    ASSERT_EQ(digest.size(), 1u);
    // The digest tells the owner that no Stripe reminder was withdrawn and none was counted as
    // paid.
    EXPECT_TRUE(json::parse(digest.front()).value()["text"].get<std::string>().ends_with(
        "no reminder of a Stripe invoice was withdrawn and none was counted as paid.\n"));
}

TEST_F(StripeChasingTest, AStripeFailureLeavesItsRemindersAndChasesTheImportedInvoices)
{
    add_mailbox();
    stripe.set_invoices({ open_invoice("in_1", due_on(2026, 12, 1)) });
    EXPECT_EQ(run().summary, "1 overdue, 1 reminder drafted");

    add_csv({ "C-9", "Mo", "mo@example.com", 300, "EUR", "2026-12-01" });
    // A 500 error whose message has two lines; the warning keeps only the first.
    stripe.script(testing::fake_stripe::error_reply(500, "api_error", "Something broke\nsecond line"));
    auto const failed = run();
    // The summary counts only C-9; in_1 is not read this time, but its pending reminder and its
    // chased entry stay.
    EXPECT_EQ(failed.summary, "1 overdue, 1 reminder drafted");
    EXPECT_EQ(rows("SELECT stage_key || ' ' || status FROM approvals ORDER BY id"),
        (std::vector<std::string> { "invoice:stripe:in_1:stage:1 pending", "invoice:csv:C-9:stage:1 pending" }));
    EXPECT_EQ(rows("SELECT level || ' ' || message FROM log WHERE level = 'warn'"),
        (std::vector<std::string> { "warn Stripe could not be read: Stripe answered HTTP 500: Something broke" }));
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'invoice-chasing'"),
        R"({"chased":["invoice:stripe:in_1","invoice:csv:C-9"]})");

    // Nothing else to chase: the failure is the run's.
    must("DELETE FROM invoices");
    // With no CSV invoices left, Stripe is the only source, so its failure now fails the run;
    // removing the keychain entry gives the first such failure.
    auto const entry = text("SELECT secret_ref FROM connections WHERE kind = 'stripe'");
    ASSERT_TRUE(entry.has_value());
    ASSERT_FALSE(state->data->secrets->remove(*entry).is_error());
    EXPECT_EQ(run().status, "failed");
    EXPECT_EQ(text("SELECT error FROM runs ORDER BY id DESC LIMIT 1"),
        "Stripe: the Stripe key is missing from the keychain: connect Stripe again");
    // Restoring the key lets the next run reach the server, which is now scripted to refuse it.
    ASSERT_FALSE(state->data->secrets->set(*entry, stripe.accepted_key()).is_error());

    stripe.script(testing::fake_stripe::error_reply(401, "invalid_request_error", "Invalid API Key provided"));
    EXPECT_EQ(run().status, "failed");
    EXPECT_EQ(text("SELECT error FROM runs ORDER BY id DESC LIMIT 1"),
        "Stripe: Stripe refused the key. Check that you copied all of it and that it was not deleted.");
}

}
}
