/*
 * Tests one scheduler pass: start_due_jobs starts the switched-on jobs that are due at a given
 * time, expire_approvals expires stale pending approvals, and the fixture waits until no job is
 * running before checking the runs and approvals tables. Each test sets up job and approval rows
 * with raw SQL through must. It then calls pass with a wall-clock time.
 */
#include <gtest/gtest.h>

#include "jobs/jobs_fixture.h"
#include "jobs/scheduler.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

class SchedulerPassTest : public testing::JobsTest {
protected:
    // Starts jobs at the parsed time in a fixed zone and then expires approvals, dropping the
    // expired ids. It blocks until every started run has finished, so the SQL checks that follow
    // see finished runs. The parsed time and the zone are dereferenced unchecked, so `now` must be
    // valid RFC 3339.
    std::vector<std::string> pass(char const* now)
    {
        auto started = start_due_jobs(runtime, *state, *time::parse_rfc3339(now), *date::locate_zone("Europe/Amsterdam"));
        (void)expire_approvals(*approvals);
        EXPECT_TRUE(testing::wait_until([&] { return !any_job_running(*state); }));
        return started;
    }

    // `age` is spliced in as extra SQLite date modifiers after 'now'. For example, "'-7 days', '-1
    // minutes'" stores a row created seven days and one minute ago. The status is left at the
    // column default.
    void approval_created(char const* age)
    {
        must(fmt::format("INSERT INTO approvals(job_id, kind, body, created_at) VALUES ('ai-check', 'email', 'text', "
                         "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', {}))",
            age));
    }

    Runtime runtime;
};

TEST_F(SchedulerPassTest, StartsEveryDueSwitchedOnJobInIdOrderAndOnlyThose)
{
    // All three due at 10:00 on a Monday (switched on the day before); nothing is off.
    must("UPDATE jobs SET enabled = 1, enabled_at = '2026-12-13T08:00:00.000Z'");
    // Ids come back in id order, not in the order the jobs became due.
    EXPECT_EQ(pass("2026-12-14T10:00:00+01:00"), (std::vector<std::string> { "ai-check", "inbox-triage", "invoice-chasing" }));
    EXPECT_EQ(number("SELECT COUNT(*) FROM runs WHERE dry_run = 0"), 3);
    // Their runs recorded their start; as at 10:00 the slots are covered and the next pass
    // starts nothing.
    EXPECT_EQ(number("SELECT COUNT(*) FROM jobs WHERE last_run_at IS NULL"), 0);
    // 09:00Z is 10:00 at +01:00, so every job's 10:00 slot counts as already run, and a pass
    // thirty seconds later has nothing due.
    must("UPDATE jobs SET last_run_at = '2026-12-14T09:00:00.000Z'");
    EXPECT_TRUE(pass("2026-12-14T10:00:30+01:00").empty());

    // Switched off, and a job without a definition: never started.
    must("UPDATE jobs SET enabled = 0, last_run_at = NULL WHERE id = 'ai-check'");
    // This row has no job definition in the registry, so being switched on is not enough to start
    // it.
    must("INSERT INTO jobs(id, enabled, schedule_json) VALUES ('retired-job', 1, '{\"type\":\"daily\",\"at\":\"08:00\"}')");
    EXPECT_EQ(pass("2026-12-14T11:00:00+01:00"), (std::vector<std::string> { "inbox-triage" }));
    // ai-check keeps only its run from the first pass.
    EXPECT_EQ(number("SELECT COUNT(*) FROM runs WHERE job_id = 'ai-check'"), 1);
}

TEST_F(SchedulerPassTest, StartupErrorStartsNothingWhileExpiryStillRuns)
{
    must("UPDATE jobs SET enabled = 1");
    approval_created("'-7 days', '-1 minutes'");
    // A startup error blocks every job start, but the same pass still expires approvals.
    state->data->startup_error.set("Welkinor could not open its data file (gone).");
    EXPECT_TRUE(pass("2026-12-14T10:00:00+01:00").empty());
    EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), 0);
    EXPECT_EQ(text("SELECT status FROM approvals"), "expired");
}

TEST_F(SchedulerPassTest, ApprovalsExpireOnlyAfterSevenWholeDays)
{
    // Approvals get ids 1 to 4 in insertion order. Id 1 is older than seven days and id 2 is one
    // hour short of seven days.
    approval_created("'-7 days', '-1 minutes'");
    approval_created("'-6 days', '-23 hours'");
    // Id 3 is a dry-run approval older than seven days. It is expected to expire like any other.
    must("INSERT INTO approvals(job_id, kind, body, dry_run, created_at) VALUES ('ai-check', 'email', 'dry', 1, "
         "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-8 days'))");
    // Id 4 is already sent. Its status is not pending, so it is never expired, however old it is.
    must("INSERT INTO approvals(job_id, kind, body, status, created_at) VALUES ('ai-check', 'email', 'sent', 'sent', "
         "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-9 days'))");

    EXPECT_EQ(expire_approvals(*approvals), (std::vector<std::int64_t> { 1, 3 }));
    // Each row reads as status, decided_via ('-' when NULL) and whether decided_at is set. Expiry
    // stamps decided_at but leaves decided_via empty.
    EXPECT_EQ(text("SELECT group_concat(status || ':' || IFNULL(decided_via, '-') || ':' || (decided_at IS NOT NULL), ' ') "
                   "FROM (SELECT * FROM approvals ORDER BY id)"),
        "expired:-:1 pending:-:0 expired:-:1 sent:-:0");
    // A second call finds nothing, because rows it already expired are no longer pending.
    EXPECT_TRUE(expire_approvals(*approvals).empty());
}

}
}
