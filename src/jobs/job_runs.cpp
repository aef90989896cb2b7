#include "jobs/job_runs.h"

#include <exception>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/deadline.h"
#include "data/log.h"
#include "jobs/job_row.h"
#include "jobs/job_runner.h"
#include "jobs/job_settings.h"
#include "jobs/run_context.h"

namespace welkinor {

namespace {

// How the job's own task ended.
struct JobEnd {
    // Set when the job returned; otherwise it threw, with `crash` as the message when it had one.
    bool returned { false };
    JobResult result;
    std::string crash;
};

using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, JobEnd)>;

// The job's code in a task of its own, so the time limit can abandon it and a crash ends only it.
asio::awaitable<void> job_task(std::shared_ptr<JobRunner> runner, std::shared_ptr<RunContext> context,
    std::shared_ptr<EndChannel> ends)
{
    JobEnd end;
    try {
        end.result = co_await runner->run(*context);
        end.returned = true;
    } catch (std::exception const& crash) {
        end.crash = crash.what();
    } catch (...) {
    }
    // Room for one: the hand-over never waits, even when nobody listens any more.
    (void)ends->try_send(boost::system::error_code {}, std::move(end));
}

asio::awaitable<JobEnd> receive_end(std::shared_ptr<EndChannel> ends)
{
    auto end = co_await ends->async_receive(asio::use_awaitable);
    co_return end;
}

// Removes the job from the running set when the run reports its end (`release`), or else when
// the run's task ends, however it ends.
class RunningGuard {
public:
    RunningGuard(std::shared_ptr<RunningJobs> running, std::string id)
        : m_running(std::move(running))
        , m_id(std::move(id))
    {
    }
    RunningGuard(RunningGuard&&) = delete;
    RunningGuard& operator=(RunningGuard&&) = delete;
    RunningGuard(RunningGuard const&) = delete;
    ~RunningGuard() { release(); }

    void release()
    {
        if (m_running)
            m_running->with([&](auto& ids) { ids.erase(m_id); });
        m_running.reset();
    }

private:
    std::shared_ptr<RunningJobs> m_running;
    std::string m_id;
};

struct RunEnd {
    std::string status;
    std::optional<std::string> summary;
    std::optional<std::string> error;
};

// A run whose row is written: the job's row as it was read when the run started, and the run's id.
struct RecordedRun {
    JobRow row;
    std::int64_t run_id;
};

// The job's row, the run's own row and, for a real run, the last-run time the due rule compares
// slots with: a run started by hand uses up the current slot too. The last-run time is copied
// from the run row: a second reading of the clock can be a millisecond later than its start.
// Both writes land together or not at all, so a run that cannot be recorded leaves nothing
// behind and is refused before it starts.
Result<RecordedRun> record_run(DataState& data, JobDef const& job, bool dry_run)
{
    if (auto startup_error = data.startup_error.get())
        return Error { std::move(*startup_error) };
    return data.db.with([&](Database& database) -> Result<RecordedRun> {
        auto row = TRY(load_job_row(database, job.id));
        if (!row)
            return Error::format("unknown job '{}'", job.id);
        auto const run_id = database.transaction([&]() -> Result<std::int64_t> {
            TRY(database.execute("INSERT INTO runs(job_id, dry_run) VALUES (?1, ?2)", job.id, dry_run ? 1 : 0));
            auto const id = database.last_insert_rowid();
            if (!dry_run)
                TRY(database.execute(
                    "UPDATE jobs SET last_run_at = (SELECT started_at FROM runs WHERE id = ?2) WHERE id = ?1", job.id, id));
            return id;
        });
        if (run_id.is_error())
            return Error { run_not_recorded_text(run_id.error().text) };
        return RecordedRun { std::move(*row), run_id.value() };
    });
}

// `running`, when given, is released in the same hold of the database lock that writes the run's
// end, just before it: whoever sees the run finished can start the job again.
asio::awaitable<Result<RunSummary>> carry_out_run(Runtime& runtime, std::shared_ptr<ApprovalsState> approvals,
    std::shared_ptr<JobDef const> job, bool dry_run, RecordedRun recorded, RunLimits limits, RunningGuard* running);

// `guard` lives in the task's frame: the job leaves the running set when the run's end is written,
// or at the latest when the task ends.
asio::awaitable<void> run_task(Runtime& runtime, std::unique_ptr<RunningGuard> guard,
    std::shared_ptr<ApprovalsState> approvals, std::shared_ptr<JobDef const> job, bool dry_run, RecordedRun recorded,
    RunLimits limits)
{
    auto const data = approvals->data;
    auto carrying = carry_out_run(runtime, approvals, job, dry_run, std::move(recorded), limits, guard.get());
    auto const run = co_await std::move(carrying);
    if (run.is_error()) {
        data->db.with([&](Database& database) {
            (void)write_log(database, LogLevel::Error, "scheduler", run.error().text);
        });
    }
}

}

std::string run_not_recorded_text(std::string_view reason)
{
    return fmt::format("Welkinor could not record this run, so it did not start: {}", reason);
}

std::string time_limit_text(std::uint32_t minutes)
{
    return fmt::format("This run took longer than {} minutes and was stopped.", minutes);
}

Result<void> finish_run(Database& database, std::int64_t run_id, std::string_view status,
    std::optional<std::string> const& summary, std::optional<std::string> const& error)
{
    return database.execute("UPDATE runs SET finished_at = (strftime('%Y-%m-%dT%H:%M:%fZ','now')), status = ?2, "
                            "summary = ?3, error = ?4 WHERE id = ?1",
        run_id, status, summary, error);
}

asio::awaitable<Result<RunSummary>> execute_job_run(Runtime& runtime, std::shared_ptr<ApprovalsState> approvals,
    std::shared_ptr<JobDef const> job, bool dry_run, RunLimits limits)
{
    auto recorded = record_run(*approvals->data, *job, dry_run);
    if (recorded.is_error())
        co_return recorded.release_error();
    auto carrying = carry_out_run(runtime, approvals, job, dry_run, recorded.release_value(), limits, nullptr);
    auto run = co_await std::move(carrying);
    co_return run;
}

namespace {

asio::awaitable<Result<RunSummary>> carry_out_run(Runtime& runtime, std::shared_ptr<ApprovalsState> approvals,
    std::shared_ptr<JobDef const> job, bool dry_run, RecordedRun recorded, RunLimits limits, RunningGuard* running)
{
    auto const data = approvals->data;
    auto const& row = recorded.row;
    auto const run_id = recorded.run_id;

    auto context = std::make_shared<RunContext>();
    context->job_id = job->id;
    context->name = job->name;
    context->description = job->description;
    context->instructions = job->instructions;
    context->connectors = job->connectors;
    context->model_fast = row.model_fast;
    context->model_strong = row.model_strong;
    if (auto state = json::parse(row.state_json); !state.is_error())
        context->state = state.release_value();
    context->data = data;
    context->approvals = approvals;
    context->network = std::make_shared<AiNetwork>(AiNetwork { runtime });
    context->run_id = run_id;
    context->dry_run = dry_run;

    auto const executor = co_await asio::this_coro::executor;
    auto ends = std::make_shared<EndChannel>(executor, 1);
    auto work = job_task(job->runner, context, ends);
    auto handle = spawn_cancellable(runtime, fmt::format("job {}", job->id), std::move(work));
    auto const limit = limits.time_limit.value_or(std::chrono::minutes(job->timeout_minutes));
    auto endw = with_deadline(limit, receive_end(ends));
    auto const end = co_await std::move(endw);

    RunEnd outcome;
    bool timed_out = false;
    if (!end) {
        timed_out = true;
        handle.cancel();
        // The job stops at its next waiting point; what it does after the grace cannot land, as
        // the run is closed below.
        auto stopping = with_deadline(limits.grace, receive_end(ends));
        (void)co_await std::move(stopping);
        outcome = { "failed", std::nullopt, time_limit_text(job->timeout_minutes) };
    } else if (!end->returned) {
        data->db.with([&](Database& database) {
            (void)write_log(database, LogLevel::Error, job->id, fmt::format("handler panicked: {}", end->crash));
        });
        outcome = { "failed", std::nullopt, std::string(internal_error_text) };
    } else if (!end->result.is_error()) {
        outcome = { "ok", end->result.value(), std::nullopt };
    } else {
        auto const& failure = end->result.error();
        outcome = { failure.kind == JobErrorKind::Paused ? "paused" : "failed", std::nullopt, failure.text };
    }

    auto const state_json = outcome.status == "ok" && !dry_run ? std::optional(json::dump(context->state)) : std::nullopt;
    auto finished = data->db.with([&](Database& database) -> Result<std::optional<RunSummary>> {
        // From here on nothing the job still does can land.
        context->closed->store(true);
        // A run that has reported its end never blocks the next start: the mark goes first, under
        // the same lock, so nobody sees the end written while the job still counts as running.
        if (running)
            running->release();
        // The saved state and the run's end land in one transaction: one write to disk, and a
        // state never stands without the run that wrote it.
        TRY(database.transaction([&]() -> Result<void> {
            if (state_json)
                (void)database.execute("UPDATE jobs SET state_json = ?2 WHERE id = ?1", job->id, *state_json);
            // A send the trust rule started for this run cannot be told apart from a lost one: the
            // person checks the Sent folder, as after a stopped process.
            if (timed_out)
                (void)database.execute("UPDATE approvals SET status = 'pending', decided_at = NULL, decided_via = NULL, "
                                       "error = ?2 WHERE run_id = ?1 AND status = 'sending'",
                    run_id, interrupted_send_text);
            return finish_run(database, run_id, outcome.status, outcome.summary, outcome.error);
        }));
        return select_run(database, run_id);
    });
    if (finished.is_error())
        co_return finished.release_error();
    if (!finished.value())
        co_return Error { "run vanished" };
    co_return std::move(*finished.value());
}

}

Result<void> start_job_run(
    Runtime& runtime, SchedulerState& state, std::string_view id, bool dry_run, RunStart start, RunLimits limits)
{
    if (start == RunStart::AsFirstRun && !dry_run)
        return Error { std::string(first_run_not_dry_text) };
    auto job = TRY(find_job_def(state, id));
    if (auto startup_error = state.data->startup_error.get())
        return Error { std::move(*startup_error) };
    auto const accepted = state.running->with([&](auto& ids) { return ids.insert(std::string(id)).second; });
    if (!accepted)
        return Error { std::string(already_running_text) };
    // From here the guard takes the id out of the running set again, whether the run is refused
    // below or its task ends.
    auto guard = std::make_unique<RunningGuard>(state.running, std::string(id));
    // Recorded before the answer, so a run that cannot be written is refused with the reason
    // instead of answering that it started.
    auto recorded = TRY(record_run(*state.data, *job, dry_run));
    // The job is handed the state a job that never ran has.
    if (start == RunStart::AsFirstRun)
        recorded.row.state_json = "{}";
    spawn(runtime, fmt::format("run of {}", id),
        run_task(runtime, std::move(guard), state.approvals, std::move(job), dry_run, std::move(recorded), limits));
    return ok();
}

}
