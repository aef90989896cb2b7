/*
 * Serves the get_job_history read tool: it resolves the job, reads a bounded number of its runs
 * and returns them as a JSON list in text.
 */
#include <algorithm>

#include "mcp/mcp_state.h"
#include "mcp/read_tools.h"
#include "mcp/tool_texts.h"

namespace welkinor {

namespace {

constexpr std::int64_t default_runs = 10;
constexpr std::int64_t most_runs = 20;

McpToolOutcome get_job_history(McpToolCall const& call)
{
    auto const job = tool_job_argument(*call.state->scheduler, call.arguments);
    if (job.is_error())
        return tool_error_text(job.error().text);
    // The bound is enforced here whatever the client sends: a missing limit gives 10, 0 or a
    // negative value gives 1, and 50 gives 20.
    auto const limit = std::clamp<std::int64_t>(tool_arg_i64(call.arguments, "limit").value_or(default_runs), 1, most_runs);
    auto const runs = list_job_runs(*call.state->data, job.value(), static_cast<std::uint32_t>(limit));
    if (runs.is_error())
        return tool_error_text(runs.error().text);
    json::Json list = json::Json::array();
    for (auto const& run : runs.value())
        list.push_back(run_json(run));
    return tool_text(tool_list_text(list));
}

}

McpTool get_job_history_tool()
{
    json::Json const properties {
        { "job", { { "type", "string" }, { "description", "Job id from list_jobs" } } },
        { "limit", { { "type", "integer" }, { "minimum", 1 }, { "maximum", most_runs } } },
    };
    return { "get_job_history", McpToolKind::Read,
        tool_entry("get_job_history", "A job's recent runs: when, outcome, summary, error.",
            json_schema_object(properties, { "job" }), { { "readOnlyHint", true } }),
        blocking_tool(get_job_history) };
}

}
