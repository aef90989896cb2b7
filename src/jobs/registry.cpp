#include "jobs/registry.h"

#include "core/json.h"

namespace welkinor {

Result<JobList> builtin_jobs() { return parse_job_texts(builtin_job_texts()); }

Result<JobList> parse_job_texts(std::span<BuiltinJobText const> texts)
{
    JobList jobs;
    for (auto const& text : texts) {
        // The job's code is paired with its definition here, by place in the list, once the
        // run machinery and the jobs' code exist; until then a definition carries no runner.
        auto parsed = parse_job_definition(text.manifest, text.skill, nullptr);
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
