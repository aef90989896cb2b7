/*
 * Builds a JobDef from a manifest text and a SKILL.md text. The manifest is parsed, then its
 * schedule, trust level and timeout are checked in that order. The skill text is read only after
 * all of that passes. The result takes the machine fields from the manifest and the name,
 * description and instructions from the skill.
 */
#include "jobs/job_def.h"

#include <utility>

#include <fmt/format.h>

#include "jobs/manifest.h"
#include "jobs/skill_text.h"
#include "jobs/trust.h"

namespace welkinor {
namespace {

// Upper end of the inclusive timeout range checked below.
constexpr std::uint32_t max_timeout_minutes = 60;

// ["ask", "ask-new", "auto"]
std::string trust_level_list()
{
    std::string out = "[";
    // Each level is quoted and joined with ", " in the order of TRUST_LEVELS.
    for (std::size_t i = 0; i < TRUST_LEVELS.size(); ++i)
        out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", TRUST_LEVELS[i]);
    return out + "]";
}

}

Result<JobDef> parse_job_definition(std::string_view manifest_text, std::string_view skill_text,
    std::shared_ptr<JobRunner> runner)
{
    auto manifest = read_manifest(manifest_text);
    if (manifest.is_error())
        return Error::format("job.toml: {}", manifest.error().text);
    // The schedule's own message is clear enough on its own: no file prefix.
    TRY(validate_schedule(manifest->default_schedule));
    if (!is_trust_level(manifest->default_trust))
        return Error::format("job.toml: default_trust must be one of {}", trust_level_list());
    // Both 0 and 61 are refused; 1 and 60 pass.
    if (manifest->timeout_minutes < 1 || manifest->timeout_minutes > max_timeout_minutes)
        return Error::format("job.toml: timeout_minutes must be 1-{}", max_timeout_minutes);

    // A SKILL.md error passes through TRY unchanged, with no file prefix added.
    auto skill = TRY(read_skill_text(skill_text));
    auto fields = manifest.release_value();
    return JobDef {
        .id = std::move(fields.id),
        .name = std::move(skill.name),
        .description = std::move(skill.description),
        .instructions = std::move(skill.instructions),
        .uses_ai = fields.uses_ai,
        .connectors = std::move(fields.connectors),
        .default_schedule = std::move(fields.default_schedule),
        .default_trust = std::move(fields.default_trust),
        .timeout_minutes = fields.timeout_minutes,
        .runner = std::move(runner),
    };
}

}
