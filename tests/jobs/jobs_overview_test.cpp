/*
 * Tests the read side of jobs: per-job run history, the digest text of a run, and the overview
 * that joins each job's row, its schedule, the scheduler's in-memory running set and its newest
 * run. Rows are inserted with plain SQL into a fresh database, so run ids count up from 1, and the
 * expected ids depend on that order. JobsOverviewTest fixes the current instant and the
 * Europe/Amsterdam zone. It then turns each overview entry into JSON through job_overview_json, so
 * each test compares the shape the caller sees.
 */
#include <functional>

#include <gtest/gtest.h>

#include "jobs/job_settings.h"
#include "jobs/jobs_fixture.h"
#include "jobs/job_runs.h"
#include "jobs/jobs_overview.h"
#include "jobs/run_history.h"
#include "jobs/schedule.h"

namespace welkinor {
namespace {

using RunHistoryTest = testing::JobsTest;

TEST_F(RunHistoryTest, ListsNewestFirstWithCountsAndCapsTheLimit)
{
    // Gives ai-check runs with ids 1 to 205; the dry run inserted next becomes id 206, with the
    // default status "running".
    for (int i = 0; i < 205; ++i)
        must("INSERT INTO runs(job_id, status) VALUES ('ai-check', 'ok')");
    must("INSERT INTO runs(job_id, dry_run) VALUES ('ai-check', 1)");
    // The newest run's own items only, none of the older run's.
    must("INSERT INTO items(run_id, kind) VALUES (1, 'mail'), (2, 'mail'), (2, 'digest')");
    // Another job's newer run is not this job's history.
    must("INSERT INTO runs(job_id) VALUES ('inbox-triage')");
    // Run 206 gets two items and run 205 gets one; these are the counts expected below.
    must("INSERT INTO items(run_id, kind) VALUES (206, 'mail'), (206, 'digest'), (205, 'mail')");
    // A rejected approval still counts as a proposal of run 206.
    must("INSERT INTO approvals(job_id, run_id, kind, status) VALUES ('ai-check', 206, 'email', 'rejected')");

    auto const listed = [&](std::optional<std::uint32_t> limit) {
        auto reply = job_runs(*state, "ai-check", limit);
        EXPECT_FALSE(reply.is_error()) << reply.error().text;
        return reply.is_error() ? json::OrderedJson() : reply.release_value();
    };
    // With no limit the list holds 20 runs; a limit of 1000 is capped at 200.
    EXPECT_EQ(listed(std::nullopt).size(), 20u);
    EXPECT_EQ(listed(1000).size(), 200u);
    // A limit of zero gives an empty array, not the default count.
    EXPECT_EQ(json::dump(listed(0)), "[]");

    auto const newest = listed(2);
    ASSERT_EQ(newest.size(), 2u);
    // startedAt comes from the database default, so it is read back rather than predicted.
    auto const started = newest[0]["startedAt"].get<std::string>();
    EXPECT_EQ(json::dump(newest[0]),
        fmt::format(R"({{"id":206,"jobId":"ai-check","startedAt":"{}","finishedAt":null,"status":"running",)"
                    R"("summary":null,"error":null,"dryRun":true,"items":2,"proposals":1}})",
            started));
    EXPECT_EQ(newest[1]["id"], 205);
    EXPECT_EQ(newest[1]["items"], 1);
    EXPECT_EQ(newest[1]["dryRun"], false);

    // A job with no runs gives an empty array, not an error.
    EXPECT_EQ(json::dump(job_runs(*state, "invoice-chasing", std::nullopt).value()), "[]");
}

TEST_F(RunHistoryTest, DigestIsTheFirstDigestItemsTextWhenItIsAString)
{
    must("INSERT INTO runs(job_id) VALUES ('ai-check'), ('ai-check'), ('ai-check'), ('ai-check')");
    must(R"(INSERT INTO items(run_id, kind, data_json) VALUES
        (1, 'mail', '{"text":"not a digest"}'),
        (1, 'digest', '{"text":"first"}'),
        (1, 'digest', '{"text":"second"}'),
        (2, 'digest', '{"text":7}'),
        (3, 'digest', 'not json'),
        (4, 'Digest', '{"text":"wrong kind"}'))");
    struct Case {
        std::int64_t run;
        char const* reply;
    };
    // Only the first digest item by insertion order counts. A non-string text, unparsable JSON, a
    // kind of different case, or a missing run all give null rather than an error.
    Case const cases[] { { 1, R"("first")" }, { 2, "null" }, { 3, "null" }, { 4, "null" }, { 99, "null" } };
    for (auto const& [run, reply] : cases) {
        auto const digest = job_run_digest(*state->data, run);
        ASSERT_FALSE(digest.is_error()) << digest.error().text;
        EXPECT_EQ(json::dump(digest.value()), reply) << run;
    }
}

class JobsOverviewTest : public testing::JobsTest {
protected:
    json::OrderedJson overview(char const* now)
    {
        // The zone sets the local times used for next runs; the instants below carry the +01:00
        // offset.
        auto entries = jobs_overview(*state, *time::parse_rfc3339(now), *date::locate_zone("Europe/Amsterdam"));
        EXPECT_FALSE(entries.is_error()) << entries.error().text;
        auto out = json::OrderedJson::array();
        if (!entries.is_error()) {
            for (auto const& entry : entries.value())
                out.push_back(job_overview_json(entry));
        }
        return out;
    }
};

TEST_F(JobsOverviewTest, FreshDatabaseListsTheThreeJobsOffAndNeverRun)
{
    auto constexpr expected
        = R"([{"id":"ai-check","name":"AI check","description":"Once a day, asks your AI for one word to make sure it )"
          R"(still answers. Sends nothing and costs a fraction of a cent.","connectors":[],"usesAi":true,"enabled":false,)"
          R"("schedule":{"type":"daily","at":"08:00"},"trust":"ask","lastRunAt":null,"nextRunAt":null,"running":false,)"
          R"("lastRun":null},)"
          R"({"id":"inbox-triage","name":"Inbox triage","description":"Every two hours, sorts your new mail into what )"
          R"(needs you, what is worth knowing and what is handled, drafts replies for you to approve, and sends you a )"
          R"(short digest. Nothing is marked read and nothing is sent without your OK.","connectors":["mail"],)"
          R"("usesAi":true,"enabled":false,"schedule":{"type":"every_hours","n":2,"from":"07:00","to":"20:00"},)"
          R"("trust":"ask","lastRunAt":null,"nextRunAt":null,"running":false,"lastRun":null},)"
          R"({"id":"invoice-chasing","name":"Invoice chasing","description":"Every morning, finds invoices that are )"
          R"(past their due date and drafts a reminder to the customer: friendly at 3 days, firm at 10, final at 21. )"
          R"(You approve each one before it leaves from your own mailbox. A paid invoice is never chased again.",)"
          R"("connectors":["mail","stripe","csv"],"usesAi":true,"enabled":false,"schedule":{"type":"daily","at":"09:00"},)"
          R"("trust":"ask","lastRunAt":null,"nextRunAt":null,"running":false,"lastRun":null}])";
    // All three seeded jobs are listed in id order. They are off, so they have no next run even
    // though each has a schedule.
    EXPECT_EQ(json::dump(overview("2026-12-14T10:00:00+01:00")), expected);
}

TEST_F(JobsOverviewTest, ShowsNextRunOnlyWhenOnAndTheStoredScheduleAsItIs)
{
    ASSERT_FALSE(job_set_enabled(*state, "inbox-triage", true).is_error());
    // '{}' is valid JSON but not a valid schedule. It is shown as stored, and no next run is given
    // even though the job is on.
    must(R"(UPDATE jobs SET enabled = 1, schedule_json = '{}' WHERE id = 'ai-check')");
    // Text that is not JSON shows as a null schedule.
    must(R"(UPDATE jobs SET enabled = 1, schedule_json = 'not json' WHERE id = 'invoice-chasing')");
    // A row with no registered job is left out, so only three entries come back.
    must("INSERT INTO jobs(id) VALUES ('retired-job')");

    auto const entries = overview("2026-12-14T10:05:00+01:00");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(json::dump(entries[0]["schedule"]), "{}");
    EXPECT_EQ(entries[0]["nextRunAt"], nullptr);
    // Every 2 hours from 07:00 gives the slots 07:00, 09:00 and 11:00; at 10:05 the next one is
    // 11:00.
    EXPECT_EQ(entries[1]["nextRunAt"], "2026-12-14T11:00:00+01:00");
    EXPECT_EQ(entries[2]["schedule"], nullptr);
    EXPECT_EQ(entries[2]["nextRunAt"], nullptr);

    ASSERT_FALSE(job_set_enabled(*state, "inbox-triage", false).is_error());
    EXPECT_EQ(overview("2026-12-14T10:05:00+01:00")[1]["nextRunAt"], nullptr);
}

TEST_F(JobsOverviewTest, RunningDryRunShowsAsTheLastRunWhileLastRunAtKeepsTheRealOne)
{
    // lastRunAt comes from this jobs column, not from the runs table.
    must("UPDATE jobs SET last_run_at = '2026-12-13T07:00:00.000Z' WHERE id = 'ai-check'");
    must("INSERT INTO runs(job_id, status, error, finished_at) VALUES ('ai-check', 'failed', 'it broke', 'x')");
    must("INSERT INTO runs(job_id, dry_run) VALUES ('ai-check', 1)");
    // The newest run's own items only, none of the older run's.
    must("INSERT INTO items(run_id, kind) VALUES (1, 'mail'), (2, 'mail'), (2, 'digest')");
    // Another job's newer run is not this job's history.
    must("INSERT INTO runs(job_id) VALUES ('inbox-triage')");
    // running comes from the scheduler's in-memory set, not from any run's status.
    state->running->with([](auto& ids) { ids.insert("ai-check"); });

    auto const entry = overview("2026-12-14T10:05:00+01:00")[0];
    EXPECT_EQ(entry["running"], true);
    EXPECT_EQ(entry["lastRunAt"], "2026-12-13T07:00:00.000Z");
    // lastRun is the job's newest run by id, here the dry run 2, with its own two items. lastRunAt
    // keeps the stored value.
    EXPECT_EQ(entry["lastRun"]["id"], 2);
    EXPECT_EQ(entry["lastRun"]["status"], "running");
    EXPECT_EQ(entry["lastRun"]["dryRun"], true);
    EXPECT_EQ(entry["lastRun"]["items"], 2);
    EXPECT_EQ(entry["lastRun"]["proposals"], 0);

    // Stopping the run means both updating its row and removing the job from the running set.
    must("UPDATE runs SET status = 'failed', error = 'stopped' WHERE id = 2");
    state->running->with([](auto& ids) { ids.erase("ai-check"); });
    auto const after = overview("2026-12-14T10:05:00+01:00")[0];
    EXPECT_EQ(after["running"], false);
    EXPECT_EQ(after["lastRun"]["status"], "failed");
    EXPECT_EQ(after["lastRun"]["error"], "stopped");
}

TEST_F(JobsOverviewTest, EachChangeOfAJobOrItsRunsShowsInTheNextOverview)
{
    // Read before every step as well: an overview kept from before a change must not be handed out.
    auto const ai_check = [&] { return overview("2026-12-14T10:05:00+01:00")[0]; };
    // Marks the run finished with status ok and a summary, and with no error.
    auto const finished = [&](std::int64_t run) {
        return state->data->db.with([&](Database& db) { return finish_run(db, run, "ok", "all fine", std::nullopt); });
    };
    struct Step {
        char const* what;
        std::function<Result<void>()> change;
        // Where the change shows, as a JSON pointer into the job's entry.
        char const* shows_at;
        json::OrderedJson expected;
    };
    // The steps run in order against one job, and each depends on the state the earlier steps
    // left. Daily at 11:30, seen at 10:05, gives the same day at 11:30.
    Step const steps[] {
        { "switched on", [&] { return job_set_enabled(*state, "ai-check", true); }, "/enabled", true },
        { "trust changed", [&] { return job_set_trust(*state, "ai-check", "ask-new", std::nullopt); }, "/trust", "ask-new" },
        { "schedule changed", [&] { return job_set_schedule(*state, "ai-check", parse_schedule_json(R"({"type":"daily","at":"11:30"})").value()); },
            "/nextRunAt", "2026-12-14T11:30:00+01:00" },
        { "a run started",
            [&] {
                // This is the first run in the fresh database, so it gets id 1.
                must("INSERT INTO runs(job_id) VALUES ('ai-check')");
                return Result<void>();
            },
            "/lastRun/id", 1 },
        { "the run finished", [&] { return finished(1); }, "/lastRun/status", "ok" },
    };
    for (auto const& step : steps) {
        (void)ai_check();
        auto const changed = step.change();
        ASSERT_FALSE(changed.is_error()) << step.what << ": " << changed.error().text;
        // shows_at is a JSON pointer, so nested fields such as /lastRun/status can be compared
        // directly.
        EXPECT_EQ(ai_check()[json::OrderedJson::json_pointer(step.shows_at)], step.expected) << step.what;
    }
}

}
}
