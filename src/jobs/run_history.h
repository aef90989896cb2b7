#pragma once

// What runs left behind, read back: a job's recent runs with the number of items and proposals
// each produced, and the digest text of one run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "data/data_state.h"
#include "jobs/job_row.h"
#include "jobs/scheduler_state.h"

namespace welkinor {

struct RunSummary {
    std::int64_t id { 0 };
    std::string job_id;
    // UTC as stored.
    std::string started_at;
    // None while running.
    std::optional<std::string> finished_at;
    // "running", "ok", "failed" or "paused".
    std::string status;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    bool dry_run { false };
    // Items of any kind, and approvals of any status, with this run's id.
    std::int64_t items { 0 };
    std::int64_t proposals { 0 };

    bool operator==(RunSummary const&) const = default;
};

// {id, jobId, startedAt, finishedAt, status, summary, error, dryRun, items, proposals}.
json::OrderedJson run_summary_json(RunSummary const& run);

// Newest first (by run id), on a database the caller holds locked.
Result<std::vector<RunSummary>> select_job_runs(Database& database, std::string_view job_id, std::uint32_t limit);
// Every job's row with its newest run of any kind and status (none for a job that never ran), in
// ascending id order, read as one snapshot on a database the caller holds locked.
struct JobWithNewestRun {
    JobRow row;
    std::optional<RunSummary> newest;
};
Result<std::vector<JobWithNewestRun>> select_jobs_with_newest_run(Database& database);
// The one run with this id, or none: how a run is read back by whoever made it.
Result<std::optional<RunSummary>> select_run(Database& database, std::int64_t run_id);

// When the job's newest real run that ended ok started; none when it has no such run. Only such a
// run stores the job's saved state, so the state standing now is the one it stored.
Result<std::optional<std::string>> newest_ok_real_run_start(Database& database, std::string_view job_id);

// At most 200, whatever the limit asks for.
inline constexpr std::uint32_t max_listed_runs = 200;
Result<std::vector<RunSummary>> list_job_runs(DataState& data, std::string_view job_id, std::uint32_t limit);

// The text under "text" of the run's first item of kind "digest"; none when there is no such
// item or its data does not hold a string there.
Result<std::optional<std::string>> run_digest_text(DataState& data, std::int64_t run_id);

// Command bodies. Without a limit, 20 runs.
Result<json::OrderedJson> job_runs(SchedulerState& state, std::string id, std::optional<std::uint32_t> limit);
Result<json::OrderedJson> job_run_digest(DataState& data, std::int64_t run_id);

}
