#pragma once

// The built-in job definitions as the program carries them: each job's `job.toml` manifest and
// its `SKILL.md` text, byte for byte as written in src/jobs/builtin. The table is generated at
// build time; there is no job file on disk at run time.

#include <span>
#include <string_view>

namespace welkinor {

struct BuiltinJobText {
    std::string_view manifest;
    std::string_view skill;
};

// In registry order: ai-check, inbox-triage, invoice-chasing.
std::span<BuiltinJobText const> builtin_job_texts();

}
