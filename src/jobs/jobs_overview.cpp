#include "jobs/jobs_overview.h"

#include <algorithm>

#include "jobs/job_row.h"
#include "jobs/schedule_times.h"

namespace welkinor {

json::OrderedJson job_overview_json(JobOverview const& job)
{
    return json::OrderedJson {
        { "id", job.id },
        { "name", job.name },
        { "description", job.description },
        { "connectors", job.connectors },
        { "usesAi", job.uses_ai },
        { "enabled", job.enabled },
        { "schedule", job.schedule },
        { "trust", job.trust },
        { "lastRunAt", json::or_null(job.last_run_at) },
        { "nextRunAt", json::or_null(job.next_run_at) },
        { "running", job.running },
        { "lastRun", job.last_run ? run_summary_json(*job.last_run) : json::OrderedJson(nullptr) },
    };
}

namespace {

// The rows of the registered jobs and each one's newest run, read under one lock and as one
// snapshot: a run that starts meanwhile is either in the overview or not, never half of it. They
// are kept until the data changes, as every call reads the same rows until then.
using StoredJobs = DataMemo<std::vector<StoredJob>>::Value;

Result<StoredJobs> read_stored_jobs(SchedulerState& state, Database& database)
{
    return state.stored_jobs.get(database, [&](Database& locked) -> Result<std::vector<StoredJob>> {
        std::vector<StoredJob> jobs;
        for (auto& stored : TRY(select_jobs_with_newest_run(locked))) {
            if (!state.jobs.contains(stored.row.id))
                continue;
            // Key order as stored: the page and the connector see the schedule exactly as written.
            auto schedule_json = json::OrderedJson::parse(stored.row.schedule_json, nullptr, false);
            auto schedule = parse_schedule_json(stored.row.schedule_json);
            jobs.push_back(StoredJob {
                .stored = std::move(stored),
                .schedule_json = schedule_json.is_discarded() ? json::OrderedJson(nullptr) : std::move(schedule_json),
                .schedule = schedule.is_error() ? std::nullopt : std::optional<Schedule>(schedule.release_value()),
            });
        }
        return jobs;
    });
}

std::vector<JobOverview> overview_of(
    SchedulerState& state, StoredJobs const& stored, time::Instant now, date::time_zone const& zone)
{
    std::vector<JobOverview> entries;
    entries.reserve(stored->size());
    for (auto const& [job_stored, schedule_json, schedule] : *stored) {
        auto const& [row, newest] = job_stored;
        auto const& job = *state.jobs.at(row.id);

        // Only a job that is on has a next run.
        std::optional<std::string> next_run_at;
        if (row.enabled && schedule) {
            if (auto const next = next_run_after(now, *schedule, zone))
                next_run_at = time::format_rfc3339_local(*next, zone, time::Fraction::None);
        }
        // Named for the lambda: clang before 16 cannot capture a structured binding.
        auto const running = state.running->with([&id = row.id](auto const& ids) { return ids.contains(id); });

        entries.push_back(JobOverview {
            .id = row.id,
            .name = job.name,
            .description = job.description,
            .connectors = job.connectors,
            .uses_ai = job.uses_ai,
            .enabled = row.enabled,
            .schedule = schedule_json,
            .trust = row.trust,
            .last_run_at = row.last_run_at,
            .next_run_at = std::move(next_run_at),
            .running = running,
            .last_run = newest,
        });
    }
    std::stable_sort(entries.begin(), entries.end(),
        [](JobOverview const& a, JobOverview const& b) { return a.name < b.name; });
    return entries;
}

}

Result<std::vector<JobOverview>> jobs_overview(SchedulerState& state, time::Instant now, date::time_zone const& zone)
{
    auto stored = TRY(state.data->db.with([&](Database& database) { return read_stored_jobs(state, database); }));
    return overview_of(state, stored, now, zone);
}

std::optional<Result<std::vector<JobOverview>>> jobs_overview_if_free(
    SchedulerState& state, time::Instant now, date::time_zone const& zone)
{
    auto stored = state.data->db.try_with([&](Database& database) { return read_stored_jobs(state, database); });
    if (!stored)
        return std::nullopt;
    if (stored->is_error())
        return Result<std::vector<JobOverview>>(stored->error());
    return Result<std::vector<JobOverview>>(overview_of(state, stored->value(), now, zone));
}

Result<json::OrderedJson> jobs_list(SchedulerState& state)
{
    auto const zone = TRY(time::choose_time_zone_from_environment());
    auto const entries = TRY(jobs_overview(state, std::chrono::system_clock::now(), *zone.zone));
    auto reply = json::OrderedJson::array();
    for (auto const& entry : entries)
        reply.push_back(job_overview_json(entry));
    return reply;
}

}
