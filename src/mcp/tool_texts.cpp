/*
 * Turns jobs, runs and approvals into the JSON objects the read tools list, and resolves a call's
 * "job" argument to an id and a name. Optional fields become JSON null rather than missing keys,
 * so every object keeps the same keys. Outside text (recipient, subject, body) is wrapped in the
 * untrusted-text tags. A job name comes from building the full overview in the local time zone and
 * scanning it for the id. The busy-free variant reports a zone failure as a result instead of as
 * none.
 */
#include "mcp/tool_texts.h"

#include <chrono>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "core/untrusted_tags.h"
#include "mcp/mcp_tool.h"

namespace welkinor {

namespace {

json::Json text_or_null(std::optional<std::string> const& value)
{
    // An absent value becomes null, so the key is still present.
    return value ? json::Json(*value) : json::Json(nullptr);
}

json::Json untrusted_or_null(std::optional<std::string> const& value)
{
    // Wraps only a present value; an absent one stays null.
    return value ? json::Json(wrap_untrusted(*value)) : json::Json(nullptr);
}

}

std::string wrap_untrusted(std::string_view text)
{
    // Closing-tag look-alikes are removed before the text goes between the tags, so the appended
    // close is the only one that ends the block.
    return fmt::format("{}{}{}", untrusted_text_open, remove_untrusted_closing_tags(text), untrusted_text_close);
}

std::string tool_list_text(json::Json const& array) { return json::dump_pretty(array); }

// Built member by member: an initializer list copies every value once more and checks each
// element for a key pair, which cost more than the rest of a list_jobs call.
json::Json job_json(JobOverview const& job)
{
    // Stays null for a job that has never run.
    json::Json last_run = nullptr;
    if (job.last_run) {
        auto const& run = *job.last_run;
        last_run = json::Json::object();
        last_run["at"] = run.started_at;
        last_run["status"] = run.status;
        last_run["dryRun"] = run.dry_run;
        last_run["summary"] = text_or_null(run.summary);
        last_run["error"] = text_or_null(run.error);
    }
    json::Json entry = json::Json::object();
    entry["id"] = job.id;
    entry["name"] = job.name;
    entry["description"] = job.description;
    entry["on"] = job.enabled;
    entry["schedule"] = json::Json(job.schedule);
    entry["trust"] = job.trust;
    entry["running"] = job.running;
    entry["nextRunAt"] = text_or_null(job.next_run_at);
    entry["lastRun"] = std::move(last_run);
    return entry;
}

json::Json run_json(RunSummary const& run)
{
    // Unlike job_json, this uses an initializer list of key pairs.
    return json::Json { { "run", run.id }, { "at", run.started_at }, { "finished", text_or_null(run.finished_at) },
        { "status", run.status }, { "dryRun", run.dry_run }, { "summary", text_or_null(run.summary) },
        { "error", text_or_null(run.error) }, { "proposals", run.proposals } };
}

json::Json approval_json(Approval const& approval)
{
    json::Json text = nullptr;
    // The body is cut to approval_text_limit before wrapping, so the limit applies to the mail
    // text alone and the tags are never cut off.
    if (approval.body)
        text = wrap_untrusted(text::excerpt(*approval.body, approval_text_limit));
    auto out = json::Json { { "id", approval.id }, { "job", approval.job_id }, { "to", untrusted_or_null(approval.to_addr) },
        { "subject", untrusted_or_null(approval.subject) }, { "text", std::move(text) },
        { "created", approval.created_at }, { "status", approval.status } };
    // Only on a withdrawn item: its status stays "expired", which clients already read.
    if (auto const reason = withdrawn_reason(approval))
        out["withdrawn"] = *reason;
    return out;
}

Result<std::vector<JobOverview>> mcp_jobs_overview(SchedulerState& scheduler)
{
    // A zone that can't be chosen fails the whole overview through TRY.
    auto const zone = TRY(time::choose_time_zone_from_environment());
    return jobs_overview(scheduler, std::chrono::system_clock::now(), *zone.zone);
}

std::optional<Result<std::vector<JobOverview>>> mcp_jobs_overview_if_free(SchedulerState& scheduler)
{
    auto const zone = time::choose_time_zone_from_environment();
    // A zone failure is returned as a present error result; none is kept for the case where the
    // data is busy.
    if (zone.is_error())
        return Result<std::vector<JobOverview>>(zone.error());
    return jobs_overview_if_free(scheduler, std::chrono::system_clock::now(), *zone.value().zone);
}

Result<std::string> mcp_job_name(SchedulerState& scheduler, std::string_view id)
{
    auto const jobs = TRY(mcp_jobs_overview(scheduler));
    // A linear scan with exact comparison: "Backup" doesn't match a job with id "backup", and the
    // call fails with the text that points to list_jobs.
    for (auto const& job : jobs) {
        if (job.id == id)
            return job.name;
    }
    return Error::format("There is no job '{}'. list_jobs shows the ids.", id);
}

}

namespace welkinor {

Result<NamedJob> tool_named_job(SchedulerState& scheduler, json::Json const& arguments)
{
    // With no usable "job" argument the call fails before the scheduler is consulted.
    auto job = tool_arg_str(arguments, "job");
    if (!job)
        return Error { "Give a job id." };
    auto name = TRY(mcp_job_name(scheduler, *job));
    return NamedJob { std::move(*job), std::move(name) };
}

Result<std::string> tool_job_argument(SchedulerState& scheduler, json::Json const& arguments)
{
    // Same lookup as tool_named_job, keeping only the id.
    auto job = TRY(tool_named_job(scheduler, arguments));
    return std::move(job.id);
}

}
