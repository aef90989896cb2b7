/*
 * Tests the running of jobs against the fixture's database: how a runner's result or exception
 * becomes the run's status, summary, error and log row, and that real runs save state and last-run
 * time while dry runs leave both alone. It covers when proposals are announced, mailbox access by
 * declared connector, and the time limit with its grace. It covers refusals for unknown,
 * already-running, unrecordable or first real runs, and the ai-check job's metering and cost cap.
 * Runners are swapped by copying the ai-check definition and giving it a ScriptedRunner. Runs
 * begun with start_job_run go on in the background, so those tests poll any_job_running or the
 * database with wait_until before checking.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "ai/ai_settings.h"
#include "data/connections.h"
#include "jobs/ai_check/ai_check.h"
#include "approvals/approval_fakes.h"
#include "jobs/job_runs.h"
#include "jobs/jobs_fixture.h"
#include "jobs/run_context.h"
#include "support/fake_ai_provider.h"
#include "support/run_task.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/scripted_job_runner.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRunner;

// A timer wait on the calling coroutine's executor. In the time-limit test the wait's interruption
// arrives as an exception that the runner catches.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

class JobRunsTest : public testing::JobsTest {
protected:
    // The ai-check definition with the test's code in place of its own.
    std::shared_ptr<JobDef const> job_with(ScriptedRunner::Body body)
    {
        // Copies the shared ai-check definition so the swapped runner never reaches the fixture's
        // own job. The copy keeps the id, so its rows land under 'ai-check'.
        auto job = std::make_shared<JobDef>(*state->jobs.at("ai-check"));
        job->runner = std::make_shared<ScriptedRunner>(std::move(body));
        return job;
    }

    RunSummary run(std::shared_ptr<JobDef const> job, bool dry_run, RunLimits limits = {})
    {
        // run_task drives the coroutine on `runtime`. A missing or error result fails the test,
        // and a default RunSummary is returned so the caller's remaining expectations still run.
        auto const summary = testing::run_task(runtime, execute_job_run(runtime, approvals, job, dry_run, limits));
        EXPECT_TRUE(summary && !summary->is_error()) << (summary ? summary->error().text : "no result");
        return summary && !summary->is_error() ? summary->value() : RunSummary {};
    }

    Runtime runtime;
};

TEST_F(JobRunsTest, JobOutcomesBecomeTheRunsStatusSummaryAndError)
{
    struct Case {
        char const* name;
        ScriptedRunner::Body body;
        char const* status;
        std::optional<std::string> summary;
        std::optional<std::string> error;
        char const* log; // the error row the run leaves, if any
    };
    // A thrown exception finishes the run as failed with the generic internal_error_text, while
    // the log row keeps "handler panicked: " plus what(). A thrown value that is not a
    // std::exception leaves the text after the colon empty.
    Case const cases[] {
        { "ok", [](RunContext&) -> asio::awaitable<JobResult> { co_return std::string("all done"); }, "ok",
            "all done", std::nullopt, nullptr },
        { "failed", [](RunContext&) -> asio::awaitable<JobResult> { co_return JobError::failed("no luck"); },
            "failed", std::nullopt, "no luck", nullptr },
        { "paused", [](RunContext&) -> asio::awaitable<JobResult> { co_return JobError::paused("cap text"); },
            "paused", std::nullopt, "cap text", nullptr },
        { "throws with a text",
            [](RunContext&) -> asio::awaitable<JobResult> {
                throw std::runtime_error("boom");
                co_return std::string();
            },
            "failed", std::nullopt, std::string(internal_error_text), "handler panicked: boom" },
        { "throws without a text",
            [](RunContext&) -> asio::awaitable<JobResult> {
                throw 42;
                co_return std::string();
            },
            "failed", std::nullopt, std::string(internal_error_text), "handler panicked: " },
    };
    for (auto const& [name, body, status, summary, error, log] : cases) {
        // Emptying the log first means the query below sees only this case's row.
        must("DELETE FROM log");
        auto const finished = run(job_with(body), false);
        EXPECT_EQ(finished.status, status) << name;
        EXPECT_EQ(finished.summary, summary) << name;
        EXPECT_EQ(finished.error, error) << name;
        EXPECT_TRUE(finished.finished_at.has_value()) << name;
        EXPECT_EQ(text("SELECT level || ' ' || source || ' ' || message FROM log"),
            log ? fmt::format("error ai-check {}", log) : "<no row>")
            << name;
    }
    // The next run starts normally after a crash.
    EXPECT_EQ(number("SELECT COUNT(*) FROM runs WHERE finished_at IS NOT NULL"), 5);
}

TEST_F(JobRunsTest, RealRunsRecordTheirStartAndStateDryRunsLeaveBothUntouched)
{
    auto const job = job_with([](RunContext& context) -> asio::awaitable<JobResult> {
        // The runner reads the cursor with 0 as its default and adds one. From the saved 4, the
        // real run stores 5, while the dry run's 5 is dropped.
        context.state["cursor"] = context.state.value("cursor", 0) + 1;
        co_return std::string("moved the cursor");
    });
    // Clearing last_run_at first shows the dry run does not set it.
    must(R"(UPDATE jobs SET state_json = '{"cursor":4}', last_run_at = NULL WHERE id = 'ai-check')");

    auto const dry = run(job, true);
    EXPECT_TRUE(dry.dry_run);
    EXPECT_EQ(dry.status, "ok");
    EXPECT_EQ(text("SELECT last_run_at FROM jobs WHERE id = 'ai-check'"), std::nullopt);
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'ai-check'"), R"({"cursor":4})");

    auto const real = run(job, false);
    EXPECT_FALSE(real.dry_run);
    EXPECT_EQ(text("SELECT last_run_at FROM jobs WHERE id = 'ai-check'"), real.started_at);
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'ai-check'"), R"({"cursor":5})");

    // A failed real run still records its start, and keeps the state.
    must(R"(UPDATE jobs SET state_json = 'not json', last_run_at = NULL WHERE id = 'ai-check')");
    // A stored state that is not valid JSON is handed over as an empty object. The run fails, so
    // neither its 99 nor a last-run time overwrite is lost: last_run_at is still set, and
    // state_json stays "not json".
    auto const failed = run(job_with([](RunContext& context) -> asio::awaitable<JobResult> {
        EXPECT_EQ(json::dump(context.state), "{}");
        context.state["cursor"] = 99;
        co_return JobError::failed("broke");
    }),
        false);
    EXPECT_EQ(text("SELECT last_run_at FROM jobs WHERE id = 'ai-check'"), failed.started_at);
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'ai-check'"), "not json");
}

TEST_F(JobRunsTest, ProposalsOfADryRunWaitUnannouncedThoseOfARealRunAreAnnounced)
{
    auto const phone = std::make_shared<testing::RecordingNotifier>("phone", testing::RecordingNotifier::Script {});
    // The recording notifier captures announcements so the test can see which proposals were sent
    // out.
    register_notifier(*approvals, phone);
    auto const job = job_with([](RunContext& context) -> asio::awaitable<JobResult> {
        Proposal proposal;
        proposal.kind = "email";
        proposal.body = "Hello";
        proposal.to = "ann@example.com";
        proposal.subject = "Hi";
        auto proposed = co_await propose(context, std::move(proposal));
        if (proposed.is_error())
            co_return proposed.release_error();
        // The summary carries the proposal's status and id, so a failed proposal fails the run
        // instead.
        co_return fmt::format("{} {}", proposed->status, proposed->id);
    });

    auto const dry = run(job, true);
    EXPECT_EQ(dry.status, "ok");
    EXPECT_EQ(dry.proposals, 1);
    // Both proposals stay pending; the dry_run column is 1 only for the dry run's. Only the real
    // run's proposal reaches the notifier.
    EXPECT_EQ(text("SELECT status || ' ' || dry_run FROM approvals WHERE run_id = " + std::to_string(dry.id)),
        "pending 1");
    EXPECT_TRUE(phone->announced().empty());

    auto const real = run(job, false);
    EXPECT_EQ(real.proposals, 1);
    EXPECT_EQ(text("SELECT status || ' ' || dry_run FROM approvals WHERE run_id = " + std::to_string(real.id)),
        "pending 0");
    ASSERT_EQ(phone->announced().size(), 1u);
}

TEST_F(JobRunsTest, OnlyAJobThatDeclaredMailOpensTheMailbox)
{
    // The runner returns the mailbox's address, so either case failing shows the refusal came from
    // job_mailbox.
    auto opener = [](RunContext& context) -> asio::awaitable<JobResult> {
        auto mailbox = co_await job_mailbox(context);
        if (mailbox.is_error())
            co_return mailbox.release_error();
        co_return mailbox->config.email;
    };
    struct Case {
        std::vector<std::string> connectors;
        char const* error;
    };
    Case const cases[] = {
        { {}, "this job did not declare the 'mail' connector and may not use it" },
        { { "mail" }, "No mailbox is connected yet. Add one under Your mail." },
    };
    for (auto const& c : cases) {
        auto job = std::make_shared<JobDef>(*job_with(opener));
        job->connectors = c.connectors;
        // A dry run is enough, since both refusals happen before any mail is used.
        auto const summary = run(job, true);
        EXPECT_EQ(summary.status, "failed");
        EXPECT_EQ(summary.error, c.error);
    }
}

TEST_F(JobRunsTest, ARunPastItsTimeLimitFailsAndItsLateWorkNeverLands)
{
    std::atomic<bool> late_work_done { false };
    std::atomic<bool> late_item_refused { false };
    auto const job = job_with([&](RunContext& context) -> asio::awaitable<JobResult> {
        // A send the trust rule started, and an item, before the limit.
        (void)land(context, [&](Database& db) {
            return db.execute("INSERT INTO approvals(job_id, run_id, kind, status, decided_via) "
                              "VALUES ('ai-check', ?1, 'email', 'sending', 'trust-rule')",
                context.run_id);
        });
        (void)add_run_item(context, "early", std::nullopt, json::Json::object());
        // This state change is made before the limit, yet the stored state stays "{}" because the
        // run fails.
        context.state["cursor"] = 1;
        try {
            co_await sleep_for(10s);
        } catch (...) {
            // Work that cannot be interrupted keeps going past the grace...
            std::this_thread::sleep_for(300ms);
        }
        // ... and whatever it then writes is refused.
        late_item_refused = add_run_item(context, "late", std::nullopt, json::Json::object()).is_error();
        run_log(context, LogLevel::Warn, "late log line");
        late_work_done = true;
        co_return std::string("finished late");
    });

    // A 50 ms limit plus 20 ms grace stops the 10 s wait. The error text is fixed wording that
    // does not depend on the limit passed here.
    auto const finished = run(job, false, RunLimits { .time_limit = 50ms, .grace = 20ms });
    EXPECT_EQ(finished.status, "failed");
    EXPECT_EQ(finished.error, "This run took longer than 5 minutes and was stopped.");
    EXPECT_EQ(finished.summary, std::nullopt);
    // Only the early item counts; the late one was refused once the run had been closed.
    EXPECT_EQ(finished.items, 1);
    EXPECT_EQ(text("SELECT status || ' ' || IFNULL(decided_via, '-') || ' ' || error FROM approvals"),
        fmt::format("pending - {}", interrupted_send_text));
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'ai-check'"), "{}");

    // Waits for the late code to finish before checking that its item and log line never landed.
    ASSERT_TRUE(testing::wait_until([&] { return late_work_done.load(); }));
    EXPECT_TRUE(late_item_refused);
    EXPECT_EQ(number("SELECT COUNT(*) FROM items"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM log WHERE message = 'late log line'"), 0);
    EXPECT_EQ(text("SELECT status FROM runs"), "failed");
}

TEST_F(JobRunsTest, StartsAreRefusedForUnknownJobsTwiceRunningJobsAndAStartupError)
{
    // A job id absent from the scheduler's map is refused before any run row is written.
    auto const unknown = start_job_run(runtime, *state, "payroll", false);
    ASSERT_TRUE(unknown.is_error());
    EXPECT_EQ(unknown.error().text, "unknown job 'payroll'");

    // Inbox triage without a mailbox fails at once.
    ASSERT_FALSE(start_job_run(runtime, *state, "inbox-triage", false).is_error());
    // The inbox-triage start is accepted; its failure with no mailbox shows up only in its run
    // row.
    ASSERT_TRUE(testing::wait_until([&] { return !any_job_running(*state); }));
    EXPECT_EQ(text("SELECT status || ': ' || error FROM runs WHERE job_id = 'inbox-triage' ORDER BY id LIMIT 1"),
        "failed: No mailbox is connected yet. Add one under Your mail.");
    // The dry start shows that the job's failed run cleared its running mark.
    ASSERT_FALSE(start_job_run(runtime, *state, "inbox-triage", true).is_error());
    ASSERT_TRUE(testing::wait_until([&] { return !any_job_running(*state); }));

    // With a startup error set, both start_job_run and execute_job_run refuse with that text, and
    // no ai-check run row is written.
    state->data->startup_error.set("Welkinor could not open its data file (disk gone).");
    auto const refused = start_job_run(runtime, *state, "ai-check", false);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text, "Welkinor could not open its data file (disk gone).");
    auto const executed = testing::run_task(runtime, execute_job_run(runtime, approvals, state->jobs.at("ai-check"), false));
    ASSERT_TRUE(executed && executed->is_error());
    EXPECT_EQ(number("SELECT COUNT(*) FROM runs WHERE job_id = 'ai-check'"), 0);
}

// One way to make the run's writes fail: break_sql sets it up, mend_sql undoes it, and reason is
// the database message the refusal must carry.
struct UnrecordableCase {
    char const* name;
    bool dry_run;
    // Makes the run's writes fail, and undoes that.
    char const* break_sql;
    char const* mend_sql;
    char const* reason;
};

TEST_F(JobRunsTest, ARunThatCannotBeRecordedIsRefusedWithTheReasonAndLeavesNothing)
{
    // query_only makes every write fail, for real and dry runs alike. The trigger fails only the
    // last_run_at update on a real run, after the run's row was inserted, so the unchanged run
    // count shows that row was removed again.
    std::vector<UnrecordableCase> const cases {
        { "nothing can be written", false, "PRAGMA query_only = ON", "PRAGMA query_only = OFF",
            "attempt to write a readonly database" },
        { "nothing can be written, dry run", true, "PRAGMA query_only = ON", "PRAGMA query_only = OFF",
            "attempt to write a readonly database" },
        // The run's row fits, the last-run time does not: the row goes again with it.
        { "the last-run time cannot be written", false,
            "CREATE TRIGGER disk_full BEFORE UPDATE OF last_run_at ON jobs BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END",
            "DROP TRIGGER disk_full", "database or disk is full" },
    };
    for (auto const& unrecordable : cases) {
        SCOPED_TRACE(unrecordable.name);
        auto const runs_before = number("SELECT COUNT(*) FROM runs");
        must(unrecordable.break_sql);

        auto const refused = start_job_run(runtime, *state, "inbox-triage", unrecordable.dry_run);
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().text, run_not_recorded_text(unrecordable.reason));
        EXPECT_EQ(refused.error().text,
            std::string("Welkinor could not record this run, so it did not start: ") + unrecordable.reason);
        // A refused start leaves no running mark, which the later start in the same loop relies
        // on.
        EXPECT_FALSE(any_job_running(*state));
        // Calling execute_job_run directly gives the same refusal as the start.
        auto const executed = testing::run_task(
            runtime, execute_job_run(runtime, approvals, state->jobs.at("inbox-triage"), unrecordable.dry_run));
        ASSERT_TRUE(executed && executed->is_error());
        EXPECT_EQ(executed->error().text, run_not_recorded_text(unrecordable.reason));

        // The rows are counted after mending, since counting needs no write but the later start
        // does.
        must(unrecordable.mend_sql);
        EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), runs_before);
        EXPECT_EQ(text("SELECT last_run_at FROM jobs WHERE id = 'inbox-triage'"), std::nullopt);
        // Once writes work again the job starts as usual.
        ASSERT_FALSE(start_job_run(runtime, *state, "inbox-triage", true).is_error());
        ASSERT_TRUE(testing::wait_until([&] { return !any_job_running(*state); }));
        EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), runs_before + 1);
    }
}

TEST_F(JobRunsTest, ARunOnAFullDiskIsRefusedWithTheReason)
{
    // Runs the body on a 512 KiB disk. A non-empty returned string means no such disk could be
    // made, and the test is skipped with that reason.
    auto const unavailable = testing::on_small_disk(512 * 1024, [&](std::filesystem::path const& disk) {
        auto const data = testing::make_test_data_state(disk, testing::DataFile::OnDisk);
        // A separate scheduler state over the small disk's data file that reuses the fixture's job
        // definitions.
        auto const own = new_scheduler_state(data, new_approvals_state(runtime, data, {}), state->jobs);
        seed_jobs(*own);
        // Fills the disk to no free space left; the file it writes is "filler", removed below.
        testing::fill_disk_leaving(disk, 0);

        auto const refused = start_job_run(runtime, *own, "inbox-triage", false);
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().text, run_not_recorded_text("database or disk is full"));
        EXPECT_FALSE(any_job_running(*own));

        // Room again: the job starts and its run is recorded.
        std::filesystem::remove(disk / "filler");
        ASSERT_FALSE(start_job_run(runtime, *own, "inbox-triage", false).is_error());
        ASSERT_TRUE(testing::wait_until([&] { return !any_job_running(*own); }));
        // Reads the recorded runs through the data state's database to show that exactly the
        // second start's run was written.
        auto const runs = data->db.with([](Database& database) { return select_job_runs(database, "inbox-triage", 10); });
        ASSERT_FALSE(runs.is_error()) << runs.error().text;
        EXPECT_EQ(runs.value().size(), 1u);
    });
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
}

TEST_F(JobRunsTest, ADryRunAsTheFirstRunIsHandedNoSavedStateAndARealOneIsRefused)
{
    std::string handed;
    // `handed` records the state JSON each run receives.
    auto job = job_with([&](RunContext& context) -> asio::awaitable<JobResult> {
        handed = json::dump(context.state);
        context.state["cursor"] = 99;
        co_return std::string("read");
    });
    // A scheduler state whose only job is the scripted one, so starts by id reach this runner.
    JobMap jobs { { "ai-check", job } };
    auto const own = new_scheduler_state(state->data, approvals, jobs);
    must(R"(UPDATE jobs SET state_json = '{"cursor":4}' WHERE id = 'ai-check')");

    struct Case {
        char const* name;
        bool dry_run;
        RunStart start;
        std::optional<std::string> handed; // none: the start is refused
        char const* stored;
    };
    // Order matters: the stored state stays {"cursor":4} through the first three cases, and only
    // the last, a real run from saved state, stores 99. A dry run as first run is handed "{}". A
    // real run as first run is refused with first_run_not_dry_text and leaves no run row.
    Case const cases[] {
        { "a dry run from the saved state", true, RunStart::FromSavedState, R"({"cursor":4})", R"({"cursor":4})" },
        { "a dry run as the first run", true, RunStart::AsFirstRun, "{}", R"({"cursor":4})" },
        { "a real run as the first run", false, RunStart::AsFirstRun, std::nullopt, R"({"cursor":4})" },
        { "a real run from the saved state", false, RunStart::FromSavedState, R"({"cursor":4})", R"({"cursor":99})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        handed.clear();
        auto const runs_before = number("SELECT COUNT(*) FROM runs");
        // The fifth argument chooses whether the run gets the saved state or starts as a first
        // run.
        auto const started = start_job_run(runtime, *own, "ai-check", c.dry_run, c.start);
        if (!c.handed) {
            ASSERT_TRUE(started.is_error());
            EXPECT_EQ(started.error().text, first_run_not_dry_text);
            EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), runs_before);
        } else {
            ASSERT_FALSE(started.is_error()) << started.error().text;
            ASSERT_TRUE(testing::wait_until([&] { return !any_job_running(*own); }));
            EXPECT_EQ(handed, *c.handed);
            EXPECT_EQ(text("SELECT status FROM runs ORDER BY id DESC LIMIT 1"), "ok");
        }
        EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'ai-check'"), c.stored);
    }
}

TEST_F(JobRunsTest, ASecondStartWhileTheFirstRunsIsRefused)
{
    // The runner polls this flag every 5 ms, so the first run stays running until the test sets
    // it.
    std::atomic<bool> release { false };
    auto job = std::make_shared<JobDef>(*state->jobs.at("ai-check"));
    job->runner = std::make_shared<ScriptedRunner>([&](RunContext&) -> asio::awaitable<JobResult> {
        while (!release)
            co_await sleep_for(5ms);
        co_return std::string("done");
    });
    JobMap jobs { { "ai-check", job } };
    auto const own = new_scheduler_state(state->data, approvals, jobs);

    ASSERT_FALSE(start_job_run(runtime, *own, "ai-check", false).is_error());
    // The second start is refused even as a dry run; the job's running mark blocks any start.
    auto const second = start_job_run(runtime, *own, "ai-check", true);
    ASSERT_TRUE(second.is_error());
    EXPECT_EQ(second.error().text, "This job is already running.");
    release = true;
    ASSERT_TRUE(testing::wait_until([&] { return !any_job_running(*own); }));
    EXPECT_EQ(text("SELECT status FROM runs"), "ok");
    // After the first run ends, a new start is accepted.
    EXPECT_FALSE(start_job_run(runtime, *own, "ai-check", true).is_error());
    ASSERT_TRUE(testing::wait_until([&] { return !any_job_running(*own); }));
}

// A run that has reported its end never blocks the next start: the job's
// running mark is cleared before the end is written, under the same lock.
TEST_F(JobRunsTest, ARunThatHasReportedItsEndNeverBlocksTheNextStart)
{
    testing::TempDir folder;
    // An on-disk data file is used so the second connection below can read what has been
    // committed.
    auto const data = testing::make_test_data_state(folder.path(), testing::DataFile::OnDisk);
    std::atomic<bool> go { false };
    auto job = std::make_shared<JobDef>(*state->jobs.at("ai-check"));
    job->runner = std::make_shared<ScriptedRunner>([&](RunContext&) -> asio::awaitable<JobResult> {
        while (!go)
            co_await sleep_for(1ms);
        co_return std::string("done");
    });
    JobMap jobs { { "ai-check", job } };
    auto const own = new_scheduler_state(data, new_approvals_state(runtime, data, {}), jobs);
    seed_jobs(*own);
    // The file as another reader sees it: what the page would be shown, read without the data
    // state's lock.
    auto reader = Database::open_file(folder / "welkinor.db");
    ASSERT_FALSE(reader.is_error()) << reader.error().text;
    // Counts finished runs. Any read error yields -1, which no expected count matches.
    auto const ended = [&]() -> std::int64_t {
        auto statement = reader->prepare("SELECT COUNT(*) FROM runs WHERE finished_at IS NOT NULL");
        if (statement.is_error() || statement->step().is_error())
            return -1;
        auto const count = statement->i64(0);
        return count.is_error() ? -1 : count.value();
    };

    // With the running set held still, the run ends: its end must not be written while its mark
    // still stands (it waits for the set instead).
    ASSERT_FALSE(start_job_run(runtime, *own, "ai-check", false).is_error());
    bool marked_after_end = false;
    // Holding the running set's lock, the test releases the runner and waits up to 2 s for a
    // written end. An end seen while "ai-check" is still in the set means the end was written
    // before the mark was cleared.
    own->running->with([&](auto const& ids) {
        go = true;
        // Before the fix the end is written within this wait; after it, never while we hold the set.
        (void)testing::wait_until([&] { return ended() != 0; }, 2s);
        // If the wait timed out, ended() is 0 and the flag stays false.
        marked_after_end = ended() == 1 && ids.contains("ai-check");
    });
    EXPECT_FALSE(marked_after_end) << "the run reported its end while the job still counted as running";
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }));

    // A start as soon as the end is seen is never refused.
    for (std::int64_t run = 2; run <= 50; ++run) {
        auto const started = start_job_run(runtime, *own, "ai-check", false);
        ASSERT_FALSE(started.is_error()) << run << ": " << started.error().text;
        ASSERT_TRUE(testing::wait_until([&] { return ended() == run; })) << run;
    }
    ASSERT_TRUE(testing::wait_until([&] { return !any_job_running(*own); }));
}

class AiCheckRunTest : public JobRunsTest {
protected:
    // Adds an "ai" connection with the given config and optional key, and returns its id, or 0
    // after a failed add.
    std::int64_t connection(std::string config, std::optional<std::string> key = std::nullopt)
    {
        auto const added = add_connection(*state->data, "ai", "AI", config, key);
        EXPECT_FALSE(added.is_error()) << added.error().text;
        return added.is_error() ? 0 : added.value();
    }

    // The fast role on the fake provider's "fake-small", a local model server.
    void fast_model_on_provider()
    {
        // A "custom" preset pointing at the fake provider. The fast role is then set to that
        // connection's id with model "fake-small".
        auto const id = connection(fmt::format(R"({{"preset":"custom","baseUrl":"{}"}})", provider.base_url()));
        must(fmt::format(
            R"(INSERT INTO settings(key, value) VALUES ('ai.role.fast', '{{"connectionId":{},"model":"fake-small"}}'))", id));
    }

    testing::FakeAiProvider provider;
};

TEST_F(AiCheckRunTest, RecordsTheAnswerAsAnItemAndSummarises)
{
    fast_model_on_provider();
    struct Case {
        char const* text;
        char const* model; // as the answer names it
        std::optional<double> reported_cost;
        char const* summary_end;
        char const* item_text;
        json::Json cost;
    };
    // The item keeps the trimmed text, so "  Ready.\n" becomes "Ready.". The summary and usage
    // name the model the answer reports ("fake-small-1"), not the configured one. With no reported
    // cost on a local server the cost is 0, stored in ai_usage as "0.0".
    Case const cases[] {
        // A local model server costs nothing.
        { "  Ready.\n", "fake-small", std::nullopt, " s ($0.0000).", "Ready.", 0.0 },
        // Saying nothing is still an answer, metered like any other: the check
        // names the model that answered and what the answer cost.
        { " \n ", "fake-small-1", 0.0012, " s ($0.0012), but said \"\" instead of \"ready\".", "", 0.0012 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        must("DELETE FROM items");
        must("DELETE FROM ai_usage");
        // Each case scripts one OpenAI-style reply with a "length" finish reason, which still
        // gives an ok run here.
        provider.script(testing::fake_ai::chat_reply(
            testing::FakeAiWire::OpenAi, { .text = c.text, .model = c.model, .cost_usd = c.reported_cost, .stop_reason = "length" }));

        // The ai-check job's own definition, not a scripted copy.
        auto const finished = run(state->jobs.at("ai-check"), true);
        EXPECT_EQ(finished.status, "ok") << finished.error.value_or("");
        ASSERT_TRUE(finished.summary.has_value());
        EXPECT_TRUE(finished.summary->starts_with(fmt::format("{} answered in ", c.model))) << *finished.summary;
        EXPECT_TRUE(finished.summary->ends_with(c.summary_end)) << *finished.summary;
        auto const item = json::parse(text("SELECT data_json FROM items WHERE kind = 'ai-answer'").value_or(""));
        ASSERT_FALSE(item.is_error());
        EXPECT_EQ(item.value()["text"], c.item_text);
        EXPECT_EQ(item.value()["model"], c.model);
        EXPECT_EQ(item.value()["costUsd"], c.cost);
        EXPECT_EQ(text("SELECT model || '|' || cost_usd FROM ai_usage WHERE job_id = 'ai-check'"),
            fmt::format("{}|{}", c.model, c.reported_cost ? "0.0012" : "0.0"));
    }
}

TEST_F(AiCheckRunTest, AReachedCapPausesARemoteCallWhileALocalServerIsStillCalled)
{
    // A $5 cap with $5 already spent counts as reached.
    must("INSERT INTO settings(key, value) VALUES ('ai.monthly_cap_usd', '5')");
    must("INSERT INTO ai_usage(provider, model, cost_usd) VALUES ('openai', 'm', 5.0)");
    // A remote preset with a key. The cap applies to it, so the run pauses before any item is
    // made.
    auto const remote = connection(R"({"preset":"openai","baseUrl":""})", "sk-test");
    must(fmt::format(R"(INSERT INTO settings(key, value) VALUES ('ai.role.fast', '{{"connectionId":{},"model":"gpt"}}'))", remote));

    auto const paused = run(state->jobs.at("ai-check"), false);
    EXPECT_EQ(paused.status, "paused");
    EXPECT_EQ(paused.error,
        "Monthly AI cap reached ($5.00 of $5.00). Jobs are paused: raise the cap under AI, or they resume on the 1st.");
    EXPECT_EQ(paused.items, 0);

    // The job's own choice names a local server; it is never capped.
    auto const local = connection(fmt::format(R"({{"preset":"custom","baseUrl":"{}"}})", provider.base_url()));
    // model_fast holds "connection id : model" with blanks around both parts. It is trimmed and
    // read as the local connection, so the job's own choice overrides the fast role setting.
    must(fmt::format("UPDATE jobs SET model_fast = ' {} : fake-large ' WHERE id = 'ai-check'", local));
    auto const answered = run(state->jobs.at("ai-check"), false);
    EXPECT_EQ(answered.status, "ok") << answered.error.value_or("");
    // The fake provider saw only the local run's request; the paused run sent it nothing.
    EXPECT_EQ(provider.requests().size(), 1u);
}

// One fast request from a job's own code: "model|text|priced" on an answer, else the error.
asio::awaitable<JobResult> ask_fast(RunContext& context, NoTextAnswer no_text)
{
    // Asks the fast role with no model override. no_text decides whether a reply without text
    // fails or counts as an empty answer.
    auto asking = run_ai_request(context, AiRole::Fast, std::nullopt, "Say something", 16, no_text);
    auto answer = co_await std::move(asking);
    if (answer.is_error())
        co_return answer.release_error();
    // "priced" means the answer came with a cost, including a cost of 0.
    co_return fmt::format(
        "{}|{}|{}", answer->response.model, answer->response.text, answer->cost_usd ? "priced" : "unpriced");
}

TEST_F(AiCheckRunTest, AnAnswerWithoutTextIsAnEmptyAnswerOnlyForACallerThatSaysSo)
{
    fast_model_on_provider();
    auto const blank = testing::fake_ai::chat_reply(
        testing::FakeAiWire::OpenAi, { .text = "  ", .model = "fake-small-1", .stop_reason = "length" });
    struct Case {
        char const* what;
        NoTextAnswer no_text;
        testing::ScriptedReply reply;
        std::optional<std::string> summary;
        std::optional<std::string> error;
        std::int64_t usage_rows;
    };
    // Every reply that parses into an answer is metered before its text is judged, so the blank
    // reply that fails the job still writes one usage row. A reply with no choices writes none.
    Case const cases[] {
        // Every answer the provider sent is metered before its text is judged,
        // the one that fails the job too; the empty answer names the model that answered.
        { "blank, failing", NoTextAnswer::Fails, blank, std::nullopt,
            "The provider sent an answer Welkinor could not read: the model returned no text (finish_reason: length)", 1 },
        { "blank, empty", NoTextAnswer::IsEmpty, blank, "fake-small-1||priced", std::nullopt, 1 },
        { "text", NoTextAnswer::IsEmpty,
            testing::fake_ai::chat_reply(testing::FakeAiWire::OpenAi, { .text = "hi", .model = "fake-small-1" }),
            "fake-small-1|hi|priced", std::nullopt, 1 },
        { "unreadable", NoTextAnswer::IsEmpty, testing::ScriptedReply { 200, {}, R"({"choices":[]})" }, std::nullopt,
            "The provider sent an answer Welkinor could not read: no choices in the answer", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        must("DELETE FROM ai_usage");
        provider.script(c.reply);
        auto const no_text = c.no_text;
        // no_text is captured by value because the lambda outlives this loop iteration's
        // reference.
        auto const finished = run(job_with([no_text](RunContext& context) { return ask_fast(context, no_text); }), false);
        EXPECT_EQ(finished.status, c.summary ? "ok" : "failed");
        EXPECT_EQ(finished.summary, c.summary);
        EXPECT_EQ(finished.error, c.error);
        EXPECT_EQ(number("SELECT COUNT(*) FROM ai_usage"), c.usage_rows);
    }
}

TEST(AiCheckSummary, SaysWhatCameBackUnlessItContainsReady)
{
    struct Case {
        char const* answer;
        std::uint64_t ms;
        std::optional<double> cost;
        char const* summary;
    };
    // Milliseconds become seconds with one decimal: 1234 gives 1.2 and 999 gives 1.0, while 1250
    // gives 1.2. Cost shows four decimals. A reply counts if it contains "ready" in any case, even
    // inside "already". Otherwise the summary quotes the reply.
    Case const cases[] {
        { "Ready.", 1234, 0.00012345, "m answered in 1.2 s ($0.0001)." },
        { "I am ready!", 0, 0.0, "m answered in 0.0 s ($0.0000)." },
        { "READY", 1250, std::nullopt, "m answered in 1.2 s (price unknown)." },
        { "already", 999, std::nullopt, "m answered in 1.0 s (price unknown)." },
        { "Yes", 2000, std::nullopt, "m answered in 2.0 s (price unknown), but said \"Yes\" instead of \"ready\"." },
        { "", 100, 1.5, "m answered in 0.1 s ($1.5000), but said \"\" instead of \"ready\"." },
    };
    for (auto const& [answer, ms, cost, summary] : cases)
        EXPECT_EQ(ai_check_summary("m", answer, ms, cost), summary) << answer;
}

TEST(ParseJobModel, TakesANumberAColonAndAModel)
{
    // The number may carry one sign, blanks around either part are trimmed, and the model keeps
    // every colon after the first. The refusals cover a number that is not a plain integer, a
    // model that is empty or only blanks, a missing colon, a double sign, a number too big to
    // hold, and trailing letters after the digits.
    EXPECT_EQ(parse_job_model("7:gpt-4o"), (AiChoice { 7, "gpt-4o" }));
    EXPECT_EQ(parse_job_model(" 7 :  gpt-4o "), (AiChoice { 7, "gpt-4o" }));
    EXPECT_EQ(parse_job_model("+7:m:with:colons"), (AiChoice { 7, "m:with:colons" }));
    EXPECT_EQ(parse_job_model("-3:m"), (AiChoice { -3, "m" }));
    for (char const* text : { "seven:m", "7:", "7: ", "gpt-4o", "", "+-7:m", "99999999999999999999:m", "7x:m" })
        EXPECT_FALSE(parse_job_model(text).has_value()) << text;
}

}
}
