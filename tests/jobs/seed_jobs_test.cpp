/*
 * Tests seed_jobs against the built-in job registry on an in-memory database. Missing job rows are
 * inserted switched off with their defaults, existing rows are left untouched, and runs still
 * marked running are failed. StoredJob and StoredRun mirror the table columns so whole rows can be
 * compared; the fixture reads them back ordered by id. must and raw inserts set up the prior state
 * before each seed_jobs call.
 */
#include <regex>

#include <gtest/gtest.h>

#include "data/migrations.h"
#include "jobs/seed_jobs.h"
#include "platform/secret_store_memory.h"
#include "support/data_state_fixture.h"

namespace welkinor {
namespace {

// One `jobs` row as stored, every column.
struct StoredJob {
    std::string id;
    // Read as the stored integer, 0 or 1, not as a bool.
    std::int64_t enabled { 0 };
    std::string schedule_json;
    std::string trust;
    // std::nullopt stands for a NULL column.
    std::optional<std::string> model_fast;
    std::optional<std::string> model_strong;
    std::optional<std::string> last_run_at;
    std::optional<std::string> enabled_at;
    std::string state_json;
    // The defaulted comparison checks every column, so comparing vectors of rows checks whole rows
    // in order.
    bool operator==(StoredJob const&) const = default;
};

// Lets gtest print a mismatched row readably, with NULL for each empty optional.
void PrintTo(StoredJob const& job, std::ostream* out)
{
    *out << job.id << " enabled=" << job.enabled << " " << job.schedule_json << " " << job.trust << " "
         << job.model_fast.value_or("NULL") << " " << job.model_strong.value_or("NULL") << " "
         << job.last_run_at.value_or("NULL") << " " << job.enabled_at.value_or("NULL") << " " << job.state_json;
}

// Only the run columns that seeding changes or must leave as they were.
struct StoredRun {
    std::int64_t id { 0 };
    std::string status;
    std::optional<std::string> finished_at;
    std::optional<std::string> summary;
    std::optional<std::string> error;
};

// A row as seeding creates it: off, trust "ask", no times, no model choices, empty state.
StoredJob fresh(std::string id, std::string schedule_json)
{
    // Aggregate initialisation, so the values follow the field order of StoredJob.
    return { std::move(id), 0, std::move(schedule_json), "ask", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        "{}" };
}

class SeedJobsTest : public ::testing::Test {
protected:
    // Builds the registry first, because the approvals state takes its job names and the scheduler
    // state takes its job map. If the registry fails to load, the ASSERT leaves SetUp and state
    // stays null.
    void SetUp() override
    {
        auto data = testing::make_test_data_state("/nonexistent", testing::DataFile::InMemory);
        auto jobs = builtin_jobs();
        ASSERT_FALSE(jobs.is_error()) << jobs.error().text;
        auto approvals = new_approvals_state(runtime, data, job_names(jobs.value()));
        state = new_scheduler_state(std::move(data), std::move(approvals), job_map(jobs.value()));
    }

    void must(std::string_view sql)
    {
        // Executes the SQL while holding the database through `with`.
        auto const done = state->data->db.with([&](Database& db) { return db.exec(sql); });
        ASSERT_FALSE(done.is_error()) << done.error().text;
    }

    std::vector<StoredJob> stored_jobs()
    {
        auto rows = state->data->db.with([](Database& db) -> Result<std::vector<StoredJob>> {
            // Selects the columns in the same order as the StoredJob fields, which the index-based
            // reads below rely on.
            auto statement = TRY(db.prepare("SELECT id, enabled, schedule_json, trust, model_fast, model_strong, "
                                            "last_run_at, enabled_at, state_json FROM jobs ORDER BY id"));
            std::vector<StoredJob> out;
            // TRY returns the first error from a step or a column read, which ends the lambda
            // early.
            while (TRY(statement.step()) == StepResult::Row) {
                out.push_back({ TRY(statement.text(0)), TRY(statement.i64(1)), TRY(statement.text(2)),
                    TRY(statement.text(3)), TRY(statement.nullable_text(4)), TRY(statement.nullable_text(5)),
                    TRY(statement.nullable_text(6)), TRY(statement.nullable_text(7)), TRY(statement.text(8)) });
            }
            return out;
        });
        EXPECT_FALSE(rows.is_error()) << rows.error().text;
        // On error the check fails and an empty vector comes back, so the comparison that follows
        // fails too instead of reading a broken row.
        return rows.is_error() ? std::vector<StoredJob> {} : rows.release_value();
    }

    std::vector<StoredRun> stored_runs()
    {
        auto rows = state->data->db.with([](Database& db) -> Result<std::vector<StoredRun>> {
            // Ordered by id, so index 0 is the first run inserted.
            auto statement = TRY(db.prepare("SELECT id, status, finished_at, summary, error FROM runs ORDER BY id"));
            std::vector<StoredRun> out;
            while (TRY(statement.step()) == StepResult::Row) {
                out.push_back({ TRY(statement.i64(0)), TRY(statement.text(1)), TRY(statement.nullable_text(2)),
                    TRY(statement.nullable_text(3)), TRY(statement.nullable_text(4)) });
            }
            return out;
        });
        EXPECT_FALSE(rows.is_error()) << rows.error().text;
        return rows.is_error() ? std::vector<StoredRun> {} : rows.release_value();
    }

    Runtime runtime;
    std::shared_ptr<SchedulerState> state;
};

// The three built-in jobs as seeding creates them on an empty table, in id order.
std::vector<StoredJob> const fresh_rows {
    fresh("ai-check", R"({"type":"daily","at":"08:00"})"),
    fresh("inbox-triage", R"({"type":"every_hours","n":2,"from":"07:00","to":"20:00"})"),
    fresh("invoice-chasing", R"({"type":"daily","at":"09:00"})"),
};

TEST_F(SeedJobsTest, StateStartsWithTheRegistryAndNoRunningJobs)
{
    // The registry has exactly three jobs.
    EXPECT_EQ(state->jobs.size(), 3u);
    EXPECT_TRUE(state->jobs.contains("inbox-triage"));
    // No job counts as running before any pass.
    EXPECT_TRUE(state->running->with([](auto const& running) { return running.empty(); }));
}

TEST_F(SeedJobsTest, FreshDatabaseGetsEveryJobSwitchedOffWithItsDefaults)
{
    seed_jobs(*state);
    // On an empty table, seeding produces exactly the three default rows.
    EXPECT_EQ(stored_jobs(), fresh_rows);
}

TEST_F(SeedJobsTest, ExistingRowKeepsThePersonsSettingsAndMissingRowsAreAdded)
{
    // A row with the person's own schedule, trust, model, times and state. model_strong is not
    // set.
    must("INSERT INTO jobs(id, enabled, schedule_json, trust, model_fast, last_run_at, enabled_at, state_json) "
         "VALUES ('inbox-triage', 1, '{\"type\":\"daily\",\"at\":\"10:00\"}', 'auto', 'small-model', "
         "'2026-12-01T08:00:00.000Z', '2026-11-30T10:00:00.000Z', '{\"cursor\":7}')");
    seed_jobs(*state);
    // A second seeding must add nothing and change nothing.
    seed_jobs(*state);

    auto expected = fresh_rows;
    // The stored row is kept as written. model_strong stays NULL because the insert never set it.
    expected[1] = { "inbox-triage", 1, R"({"type":"daily","at":"10:00"})", "auto", "small-model", std::nullopt,
        "2026-12-01T08:00:00.000Z", "2026-11-30T10:00:00.000Z", R"({"cursor":7})" };
    EXPECT_EQ(stored_jobs(), expected);
}

TEST_F(SeedJobsTest, RunsLeftRunningAreFailedAndFinishedRunsStayAsTheyWere)
{
    seed_jobs(*state);
    // Index 0: a run left unfinished.
    must("INSERT INTO runs(job_id, status) VALUES ('ai-check', 'running')");
    // Index 1: a finished run whose summary and time must survive.
    must("INSERT INTO runs(job_id, status, finished_at, summary) "
         "VALUES ('ai-check', 'ok', '2026-12-13T08:00:01.000Z', 'AI answered')");
    // Index 2: a paused run with its own error, which must also be left alone.
    must("INSERT INTO runs(job_id, status, finished_at, error) "
         "VALUES ('inbox-triage', 'paused', '2026-12-13T09:00:00.000Z', 'cap reached')");
    // Index 3 sets no status. Below it is expected to be failed, just like the running one.
    must("INSERT INTO runs(job_id, dry_run) VALUES ('invoice-chasing', 1)");

    seed_jobs(*state);

    auto const runs = stored_runs();
    ASSERT_EQ(runs.size(), 4u);
    std::regex const stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    // Checks the two unfinished runs. Both must be failed with the same error text and a finish
    // time stamped by seeding.
    for (auto index : { 0, 3 }) {
        auto const& run = runs[static_cast<std::size_t>(index)];
        EXPECT_EQ(run.status, "failed");
        EXPECT_EQ(run.error, "Welkinor was closed or stopped during this run.");
        ASSERT_TRUE(run.finished_at.has_value());
        EXPECT_TRUE(std::regex_match(*run.finished_at, stamp)) << *run.finished_at;
        // Stamps in this fixed format sort as text in time order. So "later than every stamp
        // inserted here" shows finished_at was set when seeding ran.
        EXPECT_GT(*run.finished_at, "2026-12-13T09:00:00.000Z");
        EXPECT_EQ(run.summary, std::nullopt);
    }
    // The finished runs keep their status, time, summary and error exactly.
    EXPECT_EQ(runs[1].status, "ok");
    EXPECT_EQ(runs[1].finished_at, "2026-12-13T08:00:01.000Z");
    EXPECT_EQ(runs[1].summary, "AI answered");
    EXPECT_EQ(runs[1].error, std::nullopt);
    EXPECT_EQ(runs[2].status, "paused");
    EXPECT_EQ(runs[2].finished_at, "2026-12-13T09:00:00.000Z");
    EXPECT_EQ(runs[2].error, "cap reached");
}

TEST_F(SeedJobsTest, AFailedInsertIsSkippedAndTheRestStillHappens)
{
    // A pre-existing ai-check row with only its id, so every other column takes its default.
    must("INSERT INTO jobs(id) VALUES ('ai-check')");
    must("INSERT INTO runs(job_id) VALUES ('ai-check')");
    // Makes the inbox-triage insert fail, to check that one failed insert does not stop the
    // others.
    must("CREATE TRIGGER refuse_inbox BEFORE INSERT ON jobs WHEN NEW.id = 'inbox-triage' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    seed_jobs(*state);

    auto const jobs = stored_jobs();
    // Two rows: ai-check is untouched and invoice-chasing is added, while inbox-triage is missing.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].id, "ai-check");
    EXPECT_EQ(jobs[0].schedule_json, "{}"); // the existing row, left alone
    EXPECT_EQ(jobs[1], fresh_rows[2]);
    auto const runs = stored_runs();
    ASSERT_EQ(runs.size(), 1u);
    // Failing unfinished runs still happens after the refused insert.
    EXPECT_EQ(runs[0].status, "failed");
}

}
}
