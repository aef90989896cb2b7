#pragma once

// The scheduler's state: built once at start-up and shared by the job commands, the scheduler
// loop, the jobs overview and the MCP connector.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "approvals/approvals_state.h"
#include "data/data_memo.h"
#include "data/data_state.h"
#include "data/guarded.h"
#include "jobs/registry.h"

namespace welkinor {

// The ids of the jobs with a run in progress. It has a lock of its own, held for one insert,
// remove or look-up; a run's task keeps a share of it so it can remove its id when it ends.
using RunningJobs = Guarded<std::set<std::string, std::less<>>>;

struct StoredJob;

struct SchedulerState {
    SchedulerState(std::shared_ptr<DataState> data_, std::shared_ptr<ApprovalsState> approvals_, JobMap jobs_);

    std::shared_ptr<DataState> const data;
    std::shared_ptr<ApprovalsState> const approvals;
    JobMap const jobs;
    // Empty at start.
    std::shared_ptr<RunningJobs> const running;
    // The registered jobs as stored, with their newest runs, for the jobs overview: read again
    // only after the data has changed.
    DataMemo<std::vector<StoredJob>> stored_jobs;
};

std::shared_ptr<SchedulerState> new_scheduler_state(
    std::shared_ptr<DataState> data, std::shared_ptr<ApprovalsState> approvals, JobMap jobs);

// True while at least one job run is in progress.
bool any_job_running(SchedulerState& state);

}
