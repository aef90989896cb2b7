#include "core/runtime.h"
#include "mcp/mcp_state.h"
#include "mcp/read_tools.h"
#include "mcp/tool_texts.h"

namespace welkinor {

namespace {

McpToolOutcome list_jobs_text(Result<std::vector<JobOverview>> const& jobs)
{
    if (jobs.is_error())
        return tool_error_text(jobs.error().text);
    json::Json list = json::Json::array();
    for (auto const& job : jobs.value())
        list.push_back(job_json(job));
    return tool_text(tool_list_text(list));
}

// The call an assistant makes first and most often reads a few rows. When the data is free it
// reads them at once on this task, sparing the call two trips between threads (to the blocking
// pool and back), which cost more than the read; when something holds the data (an export may,
// for seconds) it reads on the blocking pool, so this task never waits for the lock.
asio::awaitable<McpToolOutcome> list_jobs(McpToolCall call)
{
    auto state = call.state;
    if (auto jobs = mcp_jobs_overview_if_free(*state->scheduler))
        co_return list_jobs_text(*jobs);
    auto reading = run_blocking(state->runtime, [state] { return mcp_jobs_overview(*state->scheduler); });
    auto const jobs = co_await std::move(reading);
    co_return list_jobs_text(jobs);
}

}

McpTool list_jobs_tool()
{
    return { "list_jobs", McpToolKind::Read,
        tool_entry("list_jobs", "List Welkinor's jobs: on or off, schedule, trust level, last and next run.",
            json_schema_object(json::Json::object(), {}), { { "readOnlyHint", true } }),
        list_jobs };
}

}
