/*
 * Builds the job list by parsing each carried definition text in order and pairing it with the
 * runner at the same position, then derives lookups keyed by id from that list. builtin_jobs feeds
 * parse_job_texts, and job_map and job_names each walk the finished list once.
 */
#include "jobs/registry.h"

#include "core/json.h"
#include "jobs/ai_check/ai_check.h"
#include "jobs/inbox_triage/inbox_triage.h"
#include "jobs/unavailable_job.h"

namespace welkinor {

Result<JobList> builtin_jobs()
{
    // Paired by place in the list, not by the id the texts carry; each build makes new runners.
    std::vector<std::shared_ptr<JobRunner>> runners { new_ai_check_runner(),
        new_inbox_triage_runner(), new_unavailable_job_runner("Invoice chasing") };
    return parse_job_texts(builtin_job_texts(), runners);
}

Result<JobList> parse_job_texts(std::span<BuiltinJobText const> texts, std::span<std::shared_ptr<JobRunner> const> runners)
{
    JobList jobs;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto const& text = texts[i];
        // A text past the end of `runners` gets a null runner rather than an error; with three
        // texts and two runners, the third definition is built with nullptr.
        auto parsed = parse_job_definition(text.manifest, text.skill, i < runners.size() ? runners[i] : nullptr);
        // The first text that fails stops the whole build; its error is dumped as JSON so it shows
        // as a quoted, escaped string.
        if (parsed.is_error())
            return Error::format("built-in job definition: {}", json::dump(json::Json(parsed.error().text)));
        jobs.push_back(std::make_shared<JobDef const>(parsed.release_value()));
    }
    return jobs;
}

JobMap job_map(JobList const& jobs)
{
    JobMap map;
    for (auto const& job : jobs)
        map.insert_or_assign(job->id, job);
    return map;
}

JobNames job_names(JobList const& jobs)
{
    JobNames names;
    for (auto const& job : jobs)
        names.insert_or_assign(job->id, job->name);
    return names;
}

}
