// The commands the page polls, on a database the size of years of use: 100,000 runs,
// 1,000,000 log rows, 500 pending and 20,000 decided approvals, and 200,000 AI calls over two
// years (one every five minutes, so this month holds a few thousand of them).

#include <benchmark/benchmark.h>

#include "ai/ai_settings.h"
#include "approvals/approval_commands.h"
#include "approvals/approvals_state.h"
#include "data/migrations.h"
#include "jobs/jobs_overview.h"
#include "jobs/registry.h"
#include "jobs/run_history.h"
#include "jobs/seed_jobs.h"
#include "platform/secret_store_memory.h"

namespace welkinor {
namespace {

// Builds one scheduler state over an in-memory database with the builtin jobs seeded, then adds
// the bulk rows the polled commands read, all in one exec. Any failure throws, because no
// benchmark can run without this state.
std::shared_ptr<SchedulerState> big_state()
{
    auto database = open_memory_database();
    if (database.is_error())
        throw std::runtime_error(database.error().text);
    auto data = new_data_state("/nonexistent", std::make_shared<MemorySecretStore>(), database.release_value(), std::nullopt);
    auto jobs = builtin_jobs().value();
    // Lives as long as the state it serves, which the benchmark keeps for the whole process.
    static Runtime runtime;
    auto state = new_scheduler_state(data, new_approvals_state(runtime, data, job_names(jobs)), job_map(jobs));
    seed_jobs(*state);
    auto const filled = data->db.with([](Database& db) {
        // Each recursive CTE counts n from 1 up to its limit, and each INSERT turns every n into
        // one row. Runs take jobs in turn by i % 3, so inbox-triage runs have ids 1, 4, 7 and
        // invoice-chasing runs have ids 2, 5, 8. The decided approvals use run_id 1 or 2 plus 3 *
        // k, so each points at a run of its own job. The ai_usage rows step back five minutes each
        // from now: row 12 lies an hour back, and every seventh row has no cost.
        return db.exec(R"(
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
            INSERT INTO runs(job_id, status, finished_at, summary)
              SELECT CASE i % 3 WHEN 0 THEN 'ai-check' WHEN 1 THEN 'inbox-triage' ELSE 'invoice-chasing' END,
                     'ok', '2026-12-01T08:00:00.000Z', 'done' FROM n;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
            INSERT INTO items(run_id, kind) SELECT 1 + i % 100000, 'mail' FROM n;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
            INSERT INTO log(level, source, message) SELECT 'info', 'inbox-triage', 'a line' FROM n;
            -- Decided over the years, so older than what waits now.
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
            INSERT INTO approvals(job_id, run_id, kind, body, status, decided_at, decided_via)
              SELECT CASE WHEN i % 5 = 0 THEN 'invoice-chasing' ELSE 'inbox-triage' END,
                     CASE WHEN i % 5 = 0 THEN 2 ELSE 1 END + 3 * (i % 33000), 'email', 'text',
                     CASE i % 3 WHEN 0 THEN 'sent' WHEN 1 THEN 'skipped' ELSE 'expired' END,
                     '2026-12-01T09:00:00.000Z', 'app' FROM n;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
            INSERT INTO approvals(job_id, run_id, kind, body) SELECT 'inbox-triage', 99000 + i, 'email', 'text' FROM n;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
            INSERT INTO ai_usage(job_id, provider, model, in_tokens, out_tokens, cost_usd, at)
              SELECT 'inbox-triage', 'openai', 'gpt-x', 1200, 300, CASE WHEN i % 7 = 0 THEN NULL ELSE 0.002 END,
                     strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i * 5) || ' minutes') FROM n;
            UPDATE jobs SET enabled = 1;)");
    });
    // Checked after the lambda returns, so a failed statement anywhere in the batch stops the
    // benchmark before any timing.
    if (filled.is_error())
        throw std::runtime_error(filled.error().text);
    return state;
}

// Built on first use and then shared by every benchmark in the process, so the seeding is done
// outside all the timed loops and each benchmark reads the same rows.
std::shared_ptr<SchedulerState> const& shared_state()
{
    static auto const state = big_state();
    return state;
}

void BM_JobsList(benchmark::State& bench)
{
    auto const& state = shared_state();
    for (auto _ : bench)
        benchmark::DoNotOptimize(jobs_list(*state));
}
BENCHMARK(BM_JobsList)->Unit(benchmark::kMillisecond);

void BM_JobRunsTen(benchmark::State& bench)
{
    auto const& state = shared_state();
    for (auto _ : bench)
        benchmark::DoNotOptimize(job_runs(*state, "inbox-triage", 10));
}
BENCHMARK(BM_JobRunsTen)->Unit(benchmark::kMillisecond);

// The approval card's two reads: what waits, then everything (for the decided list).
void BM_ApprovalsList(benchmark::State& bench)
{
    auto const& state = shared_state();
    for (auto _ : bench) {
        // With the pending filter first and then no status filter, the second read also goes over
        // the 20,000 decided rows.
        benchmark::DoNotOptimize(approvals_list(*state->approvals, "pending", std::nullopt));
        benchmark::DoNotOptimize(approvals_list(*state->approvals, std::nullopt, std::nullopt));
    }
}
BENCHMARK(BM_ApprovalsList)->Unit(benchmark::kMillisecond);

// The AI card's read: the roles and this month's spending.
void BM_AiSettings(benchmark::State& bench)
{
    auto const& state = shared_state();
    for (auto _ : bench)
        benchmark::DoNotOptimize(ai_settings(*state->data));
}
BENCHMARK(BM_AiSettings)->Unit(benchmark::kMillisecond);

}
}
