#pragma once

// One run of one job: at most one at a time per job, recorded in `runs`, bounded by the job's
// time limit, its code contained in a task of its own, finished with a status, a summary and an
// error text.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "approvals/approvals_state.h"
#include "core/result.h"
#include "core/runtime.h"
#include "data/data_state.h"
#include "jobs/job_def.h"
#include "jobs/run_history.h"
#include "jobs/scheduler_state.h"

namespace welkinor {

struct RunLimits {
    // None: the job's own `timeout_minutes`.
    std::optional<std::chrono::steady_clock::duration> time_limit;
    // How long a job whose time limit passed may take to stop before its run is finished anyway.
    std::chrono::steady_clock::duration grace = std::chrono::seconds(3);
};

inline constexpr std::string_view already_running_text = "This job is already running.";
inline constexpr std::string_view internal_error_text
    = "An internal error stopped this run. It has been logged; the next run starts normally.";
// What a send cut off by an ended process, or by a run's time limit, leaves on its approval.
inline constexpr std::string_view interrupted_send_text
    = "Welkinor stopped while sending this. Check your Sent folder before approving it again.";

// Why a run was refused when its row could not be written (a read-only or full disk, say), with
// the database's own text.
std::string run_not_recorded_text(std::string_view reason);

// "This run took longer than {} minutes and was stopped."
std::string time_limit_text(std::uint32_t minutes);

Result<void> finish_run(Database& database, std::int64_t run_id, std::string_view status,
    std::optional<std::string> const& summary, std::optional<std::string> const& error);

// Performs one whole run and returns it as read back by its own id. Job failures, pauses,
// time-outs and crashes are recorded in the run, not returned: the error here is a start-up
// error, an unknown job, or a database failure while recording the run.
boost::asio::awaitable<Result<RunSummary>> execute_job_run(Runtime& runtime,
    std::shared_ptr<ApprovalsState> approvals, std::shared_ptr<JobDef const> job, bool dry_run, RunLimits limits = {});

// Where a run takes up the job's work: from the job's saved state, or as the job's first run
// would, without it (inbox triage then reads the last two days of mail, not only what came since
// its last real run). Only a dry run starts as the first run: its state is never stored, so it
// changes nothing a real run goes on from.
enum class RunStart { FromSavedState, AsFirstRun };

inline constexpr std::string_view first_run_not_dry_text = "only a dry run can start as the job's first run";

// Records the run, then carries it out as a task of its own and returns at once. Refused for an
// unknown id, while the start-up error stands, while the job already runs, when the run cannot be
// recorded, and for a real run as the first run.
Result<void> start_job_run(Runtime& runtime, SchedulerState& state, std::string_view id, bool dry_run,
    RunStart start = RunStart::FromSavedState, RunLimits limits = {});

}
