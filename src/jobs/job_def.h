#pragma once

// One job definition: the machine settings of its `job.toml`, the name, description and
// instructions of its `SKILL.md`, and the job's code. Built once at start and never changed;
// shared by reference between the registry, running jobs and every other holder.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "jobs/schedule.h"

namespace welkinor {

// The job's code. Its one operation, run, arrives with the run machinery.
class JobRunner;

struct JobDef {
    std::string id;
    // Shown in the jobs list; also the text a person types to let the job send without asking.
    std::string name;
    std::string description;
    // Put into the job's prompts to the AI.
    std::string instructions;
    // Reported to the window only: it grants or refuses nothing.
    bool uses_ai { false };
    // The connectors the job may use ("mail", "stripe", "csv").
    std::vector<std::string> connectors;
    // What a newly seeded `jobs` row starts with.
    Schedule default_schedule;
    std::string default_trust;
    // The run's time limit, 1 to 60.
    std::uint32_t timeout_minutes { 0 };
    std::shared_ptr<JobRunner> runner;
};

// The manifest is checked completely before the SKILL.md text is looked at; the first fault is
// the result. Reads nothing but its arguments; the runner is stored unchanged.
Result<JobDef> parse_job_definition(std::string_view manifest_text, std::string_view skill_text,
    std::shared_ptr<JobRunner> runner);

}
