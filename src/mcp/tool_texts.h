#pragma once

// How the read tools hand outside text to an assistant, and the objects they list.

#include <cstddef>
#include <string>
#include <string_view>

#include "approvals/approval.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/jobs_overview.h"
#include "jobs/run_history.h"
#include "jobs/scheduler_state.h"

namespace welkinor {

inline constexpr std::string_view untrusted_text_open = "<untrusted_email_text>";
inline constexpr std::string_view untrusted_text_close = "</untrusted_email_text>";

// Text from a mail or a customer between the untrusted-text tags; no closing tag look-alike
// survives inside it, so nothing in it can end the block early.
std::string wrap_untrusted(std::string_view text);

// The pretty form of a listed array.
std::string tool_list_text(json::Json const& array);

json::Json job_json(JobOverview const& job);
json::Json run_json(RunSummary const& run);
// Recipient, subject and text (cut to 4000 characters) wrapped as untrusted; "withdrawn" with the
// reason for a withdrawn item.
json::Json approval_json(Approval const& approval);
inline constexpr std::size_t approval_text_limit = 4000;

// The job's name for an id the assistant sent (exact, case-sensitive), or the text that says
// there is none.
Result<std::string> mcp_job_name(SchedulerState& scheduler, std::string_view id);
struct NamedJob {
    std::string id;
    std::string name;
};
// The call's "job" argument naming a listed job, with the job's name; or the failing text for the
// assistant ("Give a job id." or the lookup's text).
Result<NamedJob> tool_named_job(SchedulerState& scheduler, json::Json const& arguments);
// The call's "job" argument naming a listed job: its id, or the failing text for the assistant
// ("Give a job id." or the lookup's text).
Result<std::string> tool_job_argument(SchedulerState& scheduler, json::Json const& arguments);
// The jobs overview at this moment in the local zone.
Result<std::vector<JobOverview>> mcp_jobs_overview(SchedulerState& scheduler);
// The same when the data is free at this moment; none, without waiting, when it is not.
std::optional<Result<std::vector<JobOverview>>> mcp_jobs_overview_if_free(SchedulerState& scheduler);

}
