/*
 * Builds the shared scheduler state and answers whether any run is in progress by reading the
 * running set under its own lock.
 */
#include "jobs/scheduler_state.h"

#include <utility>

namespace welkinor {

SchedulerState::SchedulerState(
    std::shared_ptr<DataState> data_, std::shared_ptr<ApprovalsState> approvals_, JobMap jobs_)
    : data(std::move(data_))
    , approvals(std::move(approvals_))
    , jobs(std::move(jobs_))
    , running(std::make_shared<RunningJobs>(std::set<std::string, std::less<>> {}))
{
}

std::shared_ptr<SchedulerState> new_scheduler_state(
    std::shared_ptr<DataState> data, std::shared_ptr<ApprovalsState> approvals, JobMap jobs)
{
    return std::make_shared<SchedulerState>(std::move(data), std::move(approvals), std::move(jobs));
}

// The answer can be stale once the lock is released, because runs may start or end right after.
bool any_job_running(SchedulerState& state)
{
    return state.running->with([](std::set<std::string, std::less<>> const& ids) { return !ids.empty(); });
}

}
