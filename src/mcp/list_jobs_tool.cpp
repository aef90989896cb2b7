#include "mcp/mcp_state.h"
#include "mcp/read_tools.h"
#include "mcp/tool_texts.h"

namespace welkinor {

namespace {

McpToolOutcome list_jobs(McpToolCall const& call)
{
    auto const jobs = mcp_jobs_overview(*call.state->scheduler);
    if (jobs.is_error())
        return tool_error_text(jobs.error().text);
    json::Json list = json::Json::array();
    for (auto const& job : jobs.value())
        list.push_back(job_json(job));
    return tool_text(tool_list_text(list));
}

}

McpTool list_jobs_tool()
{
    return { "list_jobs", McpToolKind::Read,
        tool_entry("list_jobs", "List Welkinor's jobs: on or off, schedule, trust level, last and next run.",
            json_schema_object(json::Json::object(), {}), { { "readOnlyHint", true } }),
        blocking_tool(list_jobs) };
}

}
