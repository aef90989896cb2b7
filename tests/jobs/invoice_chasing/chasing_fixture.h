#pragma once

// The invoice chasing job on an in-memory database with the built-in jobs seeded: its own code
// under a clock the test moves and a pinned zone, a strong model on the fake provider, a mailbox
// row signed "Sam Lee", and helpers to insert CSV invoices and read rows back.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approvals/approval_fakes.h"
#include "core/runtime.h"
#include "core/time.h"
#include "data/connections.h"
#include "jobs/invoice_chasing/invoice_chasing.h"
#include "jobs/job_runs.h"
#include "jobs/jobs_fixture.h"
#include "mail/email_sender_rows.h"
#include "mail/mail_config.h"
#include "support/fake_ai_provider.h"
#include "support/run_task.h"

namespace welkinor::testing {

// A CSV row as the import stores it.
struct CsvRow {
    std::string number;
    std::optional<std::string> customer;
    std::optional<std::string> email;
    std::int64_t amount_minor { 0 };
    std::string currency { "EUR" };
    std::optional<std::string> due;
    bool paid { false };
};

class ChasingTest : public JobsTest {
protected:
    // Midday in Amsterdam on that day.
    static time::Instant at(int year, unsigned month, unsigned day)
    {
        return zone()->to_sys(date::local_days(date::year { year } / month / day) + std::chrono::hours(12));
    }
    static date::time_zone const* zone() { return date::locate_zone("Europe/Amsterdam"); }

    void SetUp() override
    {
        JobsTest::SetUp();
        clock = std::make_shared<time::FixedClock>(at(2026, 12, 14));
        register_notifier(*approvals, phone);
        auto const ai = add_connection(*state->data, "ai", "AI",
            fmt::format(R"({{"preset":"custom","baseUrl":"{}"}})", provider.base_url()), std::nullopt);
        ASSERT_FALSE(ai.is_error()) << ai.error().text;
        must(fmt::format(
            R"(INSERT INTO settings(key, value) VALUES ('ai.role.strong', '{{"connectionId":{},"model":"fake-large"}}'))",
            ai.value()));
    }

    // A mailbox row whose servers are never reached by the run itself.
    std::int64_t add_mailbox(std::optional<std::string> display_name = "Sam Lee")
    {
        MailConfig config { "other", "sam@example.com", "sam@example.com", std::move(display_name),
            MailServer { "localhost", 1, Security::Tls }, MailServer { "localhost", 1, Security::Tls },
            MailAuth::Password };
        auto const added = add_connection(*state->data, "mail", "Sam", mail_config_json(config), "app-password");
        EXPECT_FALSE(added.is_error()) << added.error().text;
        return added.is_error() ? 0 : added.value();
    }

    void add_csv(CsvRow const& row)
    {
        auto const done = state->data->db.with([&](Database& db) {
            return db.execute("INSERT INTO invoices(source, number, customer_name, email, amount_minor, currency, "
                              "due_date, paid) VALUES ('csv', ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                row.number, row.customer, row.email, row.amount_minor, row.currency, row.due,
                static_cast<std::int64_t>(row.paid ? 1 : 0));
        });
        ASSERT_FALSE(done.is_error()) << done.error().text;
    }

    std::shared_ptr<JobDef const> chasing_job(InvoiceChasingOptions options = {})
    {
        options.clock = clock;
        options.zone = zone();
        auto job = std::make_shared<JobDef>(*state->jobs.at("invoice-chasing"));
        job->runner = new_invoice_chasing_runner(std::move(options));
        return job;
    }

    RunSummary run(bool dry_run = false, InvoiceChasingOptions options = {})
    {
        auto const summary
            = run_task(runtime, execute_job_run(runtime, approvals, chasing_job(std::move(options)), dry_run), std::chrono::seconds(30));
        EXPECT_TRUE(summary && !summary->is_error()) << (summary ? summary->error().text : "no result");
        return summary && !summary->is_error() ? summary->value() : RunSummary {};
    }

    std::vector<std::string> rows(std::string_view sql) { return first_column(*state->data, sql); }

    void answer(std::string text) { provider.script(fake_ai::chat_reply(FakeAiWire::OpenAi, { .text = std::move(text) })); }

    Runtime runtime;
    FakeAiProvider provider;
    std::shared_ptr<time::FixedClock> clock;
    // Records the digests the runs send.
    std::shared_ptr<RecordingNotifier> phone = std::make_shared<RecordingNotifier>("phone", RecordingNotifier::Script {});
};

}
