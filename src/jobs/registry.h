#pragma once

// The fixed set of jobs the application knows, built from the definitions it carries, and the
// two lookups start-up makes of it. All of it is filled once and only read afterwards, from any
// task, without locking.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "approvals/job_names.h"
#include "core/result.h"
#include "jobs/builtin_texts.h"
#include "jobs/job_def.h"

namespace welkinor {

using JobList = std::vector<std::shared_ptr<JobDef const>>;
// Job id to definition: every lookup by id and the seeding of the `jobs` table go through it.
using JobMap = std::map<std::string, std::shared_ptr<JobDef const>, std::less<>>;

// The built-in definitions in registry order (ai-check, inbox-triage, invoice-chasing). A text
// that does not parse is a defect of the build: the error is the message start-up ends with,
// "built-in job definition: " and the parse error as a quoted string. No partial list is returned.
Result<JobList> builtin_jobs();

// The same for any texts, in their order, each paired with the runner at its place (none past
// the end of `runners`).
Result<JobList> parse_job_texts(
    std::span<BuiltinJobText const> texts, std::span<std::shared_ptr<JobRunner> const> runners = {});

// When two definitions carry the same id, the later one in the list wins.
JobMap job_map(JobList const& jobs);
JobNames job_names(JobList const& jobs);

}
