/*
 * Drives scheduled work. scheduler_tick loops forever: each pass starts the jobs that
 * start_due_jobs finds due and expires old approvals, then sleeps. start_scheduler_loop picks the
 * time zone once and spawns the loop, and every pass reuses that zone and clock. Each database
 * step goes through the data state's db.with, and a failed read or statement makes its step do
 * nothing for that pass.
 */
#include "jobs/scheduler.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "approvals/approval_decision.h"
#include "data/log.h"
#include "jobs/job_row.h"
#include "jobs/job_runs.h"
#include "jobs/schedule_times.h"

namespace welkinor {

std::vector<std::string> start_due_jobs(
    Runtime& runtime, SchedulerState& state, time::Instant now, date::time_zone const& zone)
{
    std::vector<std::string> started;
    if (state.data->startup_error.get())
        return started;
    auto const rows = state.data->db.with([](Database& database) { return load_job_rows(database); });
    if (rows.is_error())
        return started;
    for (auto const& row : rows.value()) {
        // Disabled rows, rows not due and ids with no definition in the registry are skipped. The
        // due check runs first, so each enabled row's schedule is parsed even when the registry
        // lacks the job.
        if (!row.enabled || !is_job_due(row, now, zone) || !state.jobs.contains(row.id))
            continue;
        // The usual refusal is the job's previous run still going; the first pass after it ends
        // starts the job once for the slot it missed.
        if (!start_job_run(runtime, state, row.id, false).is_error())
            started.push_back(row.id);
    }
    return started;
}

std::vector<std::int64_t> expire_approvals(ApprovalsState& approvals)
{
    auto expired = approvals.data->db.with([](Database& database) -> Result<std::vector<std::int64_t>> {
        // The ages are compared as Julian day numbers, so the difference counts days with
        // fractions. With EXPIRY_DAYS 7, an approval 7.01 days old expires; one exactly 7 days old
        // does not.
        auto statement = TRY(database.prepare(
            "UPDATE approvals SET status = 'expired', decided_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
            "             WHERE status = 'pending' AND julianday('now') - julianday(created_at) > ?1 RETURNING id"));
        TRY(statement.bind_all(EXPIRY_DAYS));
        std::vector<std::int64_t> ids;
        while (TRY(statement.step()) == StepResult::Row)
            ids.push_back(TRY(statement.i64(0)));
        return ids;
    });
    // An error gives an empty list, so no cards are updated in that pass.
    return expired.is_error() ? std::vector<std::int64_t> {} : expired.release_value();
}

asio::awaitable<void> scheduler_tick(Runtime& runtime, std::shared_ptr<SchedulerState> state,
    std::shared_ptr<time::Clock const> clock, date::time_zone const* zone, std::chrono::steady_clock::duration interval)
{
    auto const executor = co_await asio::this_coro::executor;
    for (;;) {
        (void)start_due_jobs(runtime, *state, clock->now(), *zone);
        // Expired approvals leave the phone channels' cards too.
        auto const expired = expire_approvals(*state->approvals);
        // Each card update is awaited in turn, so the timer starts only after all of them.
        for (auto const id : expired)
            co_await update_approval_cards(state->approvals, id);
        asio::steady_timer timer(executor, interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void start_scheduler_loop(Runtime& runtime, std::shared_ptr<SchedulerState> state)
{
    auto const zone = time::choose_time_zone_from_environment();
    auto const note = [&](LogLevel level, std::string const& message) {
        state->data->db.with([&](Database& database) { (void)write_log(database, level, "scheduler", message); });
    };
    if (zone.is_error()) {
        note(LogLevel::Error, zone.error().text);
        return;
    }
    if (zone->warning)
        note(LogLevel::Warn, *zone->warning);
    // The coroutine takes the state and a system clock, keeping both alive as long as it runs. It
    // keeps using the raw zone pointer chosen here.
    auto loop = scheduler_tick(runtime, std::move(state), std::make_shared<time::SystemClock const>(), zone->zone);
    spawn(runtime, "scheduler", std::move(loop));
}

}
