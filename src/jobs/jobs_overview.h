#pragma once

// One entry per job for the jobs card, the approvals card's filter and the connector's job
// tools: the job's row, its definition, its next run, whether it runs now, and its newest run.

#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "jobs/run_history.h"
#include "jobs/schedule.h"
#include "jobs/scheduler_state.h"

namespace welkinor {

struct JobOverview {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> connectors;
    bool uses_ai { false };
    bool enabled { false };
    // The stored schedule text read as any JSON (null when it is not JSON), valid schedule or not.
    json::OrderedJson schedule;
    std::string trust;
    std::optional<std::string> last_run_at;
    // RFC 3339 in local time with its offset, whole seconds; only for a switched-on job with a
    // schedule that reads.
    std::optional<std::string> next_run_at;
    bool running { false };
    // The newest run of any kind and status.
    std::optional<RunSummary> last_run;

    bool operator==(JobOverview const&) const = default;
};

json::OrderedJson job_overview_json(JobOverview const& job);

// A registered job's row and newest run, with what follows from them alone, worked out once per
// change of the data.
struct StoredJob {
    JobWithNewestRun stored;
    // The stored schedule text read as any JSON, key order kept (null when it is not JSON).
    json::OrderedJson schedule_json;
    // The same text read as a schedule; none when it does not read as one.
    std::optional<Schedule> schedule;
};

// Rows without a definition are left out; entries are sorted by name, byte by byte. A failed
// read of the rows or of any newest run fails the whole overview.
Result<std::vector<JobOverview>> jobs_overview(SchedulerState& state, time::Instant now, date::time_zone const& zone);
// The same, but only when the data is free at this moment: none, without waiting for the lock,
// when something else holds it. For a caller that must not wait on the database (a task of the
// async runtime), which goes to the blocking pool only when this gives none.
std::optional<Result<std::vector<JobOverview>>> jobs_overview_if_free(
    SchedulerState& state, time::Instant now, date::time_zone const& zone);

// The command body: the overview at this moment in the local zone, as a JSON array.
Result<json::OrderedJson> jobs_list(SchedulerState& state);

}
