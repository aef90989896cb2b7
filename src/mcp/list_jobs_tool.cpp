#include "core/runtime.h"
#include "mcp/mcp_state.h"
#include "mcp/read_tools.h"
#include "mcp/tool_texts.h"

namespace welkinor {

namespace {

McpToolOutcome list_jobs_text(McpState& state, Result<std::vector<JobOverview>> jobs)
{
    if (jobs.is_error())
        return tool_error_text(jobs.error().text);
    // Compared outside the lock: the kept answer is never changed, only replaced.
    auto const last = state.jobs_text.get();
    if (last && last->overview == jobs.value())
        return tool_text(last->text);
    json::Json list = json::Json::array();
    for (auto const& job : jobs.value())
        list.push_back(job_json(job));
    auto made = std::make_shared<McpJobsText const>(McpJobsText { jobs.release_value(), tool_list_text(list) });
    state.jobs_text.set(made);
    return tool_text(made->text);
}

// The call an assistant makes first and most often needs a few rows, usually the ones kept from
// the last read. When the data is free it takes them at once on this task, sparing the call two
// trips between threads (to the blocking pool and back), which cost more than the read. The usual
// holder is another such call, done in microseconds, so the task first lets the pool run other
// work a few times and looks again; when the data stays held (an export may hold it for seconds)
// it reads on the blocking pool, so this task never waits for the lock.
asio::awaitable<McpToolOutcome> list_jobs(McpToolCall call)
{
    constexpr int looks_before_the_pool = 3;
    auto state = call.state;
    for (int look = 0; look < looks_before_the_pool; ++look) {
        if (auto jobs = mcp_jobs_overview_if_free(*state->scheduler))
            co_return list_jobs_text(*state, std::move(*jobs));
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    auto reading = run_blocking(state->runtime, [state] { return mcp_jobs_overview(*state->scheduler); });
    auto jobs = co_await std::move(reading);
    co_return list_jobs_text(*state, std::move(jobs));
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
