// The job commands the page polls, on a database the size of years of use: 100,000 runs,
// 1,000,000 log rows and 500 pending approvals.

#include <benchmark/benchmark.h>

#include "data/migrations.h"
#include "jobs/approvals_state.h"
#include "jobs/jobs_overview.h"
#include "jobs/registry.h"
#include "jobs/run_history.h"
#include "jobs/seed_jobs.h"
#include "platform/secret_store_memory.h"

namespace welkinor {
namespace {

std::shared_ptr<SchedulerState> big_state()
{
    auto database = open_memory_database();
    if (database.is_error())
        throw std::runtime_error(database.error().text);
    auto data = new_data_state("/nonexistent", std::make_shared<MemorySecretStore>(), database.release_value(), std::nullopt);
    auto jobs = builtin_jobs().value();
    auto state = new_scheduler_state(data, new_approvals_state(data, job_names(jobs)), job_map(jobs));
    seed_jobs(*state);
    auto const filled = data->db.with([](Database& db) {
        return db.exec(R"(
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
            INSERT INTO runs(job_id, status, finished_at, summary)
              SELECT CASE i % 3 WHEN 0 THEN 'ai-check' WHEN 1 THEN 'inbox-triage' ELSE 'invoice-chasing' END,
                     'ok', '2026-12-01T08:00:00.000Z', 'done' FROM n;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
            INSERT INTO items(run_id, kind) SELECT 1 + i % 100000, 'mail' FROM n;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
            INSERT INTO log(level, source, message) SELECT 'info', 'inbox-triage', 'a line' FROM n;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
            INSERT INTO approvals(job_id, run_id, kind, body) SELECT 'inbox-triage', 99000 + i, 'email', 'text' FROM n;
            UPDATE jobs SET enabled = 1;)");
    });
    if (filled.is_error())
        throw std::runtime_error(filled.error().text);
    return state;
}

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

}
}
