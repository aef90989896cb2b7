/*
 * Serves the get_digest read tool: it resolves the job argument, reads up to 20 of that job's
 * runs, and returns the first run in that list that has a digest, wrapped as untrusted text under
 * a line with its start time and status. A failure at any step becomes a tool error carrying that
 * step's text.
 */
#include <fmt/format.h>

#include "mcp/mcp_state.h"
#include "mcp/read_tools.h"
#include "mcp/tool_texts.h"

namespace welkinor {

namespace {

// The newest runs looked at for a digest.
constexpr std::uint32_t runs_searched = 20;

McpToolOutcome get_digest(McpToolCall const& call)
{
    auto const job = tool_job_argument(*call.state->scheduler, call.arguments);
    if (job.is_error())
        return tool_error_text(job.error().text);
    auto const runs = list_job_runs(*call.state->data, job.value(), runs_searched);
    if (runs.is_error())
        return tool_error_text(runs.error().text);
    for (auto const& run : runs.value()) {
        auto const digest = run_digest_text(*call.state->data, run.id);
        if (digest.is_error())
            return tool_error_text(digest.error().text);
        // A run without a digest is skipped rather than failing: if the first two runs wrote none
        // and the third did, the third one's digest is returned.
        if (!digest.value())
            continue;
        return tool_text(fmt::format("Run of {} ({}{}):\n{}", run.started_at, run.status, run.dry_run ? ", dry run" : "",
            wrap_untrusted(*digest.value())));
    }
    // Reached when none of the runs read has a digest, including when the job has no runs at all.
    return tool_text("No digest yet: the job has not finished a run that writes one.");
}

}

McpTool get_digest_tool()
{
    json::Json const properties { { "job", { { "type", "string" } } } };
    return { "get_digest", McpToolKind::Read,
        tool_entry("get_digest",
            "The summary a job's last run produced (for inbox triage: what came in and what needs the person).",
            json_schema_object(properties, { "job" }), { { "readOnlyHint", true } }),
        blocking_tool(get_digest) };
}

}
