/*
 * The run_job change tool looks up the named job on a blocking worker, asks the person for Allow
 * only when a real run is requested, then starts the run and replies at once. The reply only says
 * the run started; get_job_history gives its outcome. A dry run never reaches ask_person, so it
 * needs no approval and can't be withdrawn while waiting.
 */
#include <fmt/format.h>

#include "core/runtime.h"
#include "jobs/job_runs.h"
#include "mcp/ask_person.h"
#include "mcp/change_tools.h"
#include "mcp/mcp_state.h"
#include "mcp/tool_texts.h"

namespace welkinor {

namespace {

enum class RunKind {
    Dry,
    Real,
};

// Only a JSON false asks for a real run: a missing flag, a text "false", a number or null all
// mean the safe dry run.
RunKind run_kind(json::Json const& arguments)
{
    // Arguments that aren't an object, such as null or an array, fall through to the dry run.
    if (arguments.is_object()) {
        auto const flag = arguments.find("dry_run");
        if (flag != arguments.end() && flag->is_boolean() && !flag->get<bool>())
            return RunKind::Real;
    }
    return RunKind::Dry;
}

asio::awaitable<McpToolOutcome> run_job(McpToolCall call)
{
    auto state = call.state;
    auto& runtime = state->runtime;
    // The lookup runs through run_blocking and captures its own copy of the arguments and the
    // shared state. It fails with "Give a job id." or with the lookup's text, which goes back to
    // the assistant as the tool's error.
    auto looking = run_blocking(
        runtime, [state, arguments = call.arguments] { return tool_named_job(*state->scheduler, arguments); });
    auto const job = co_await std::move(looking);
    if (job.is_error())
        co_return tool_error_text(job.error().text);
    auto const& [id, name] = job.value();

    auto const kind = run_kind(call.arguments);
    if (kind == RunKind::Real) {
        auto summary = fmt::format("Run {} for real now (it may send or move mail, as its trust level allows).", name);
        // Passing call.withdrawal lets the person's answer race a client withdrawal; a refusal
        // text from the ask ends the call before anything starts.
        auto asking = ask_person(state, call.client, "run_job", std::move(summary), call.withdrawal);
        auto const refused = co_await std::move(asking);
        if (refused)
            co_return tool_error_text(*refused);
    }

    bool const dry_run = kind == RunKind::Dry;
    // Both kinds reach here: a dry run directly, a real one only after Allow.
    auto starting = run_blocking(runtime,
        [state, job_id = id, dry_run] { return start_job_run(state->runtime, *state->scheduler, job_id, dry_run); });
    auto const started = co_await std::move(starting);
    if (started.is_error())
        co_return tool_error_text(started.error().text);
    co_return tool_text(fmt::format("{} started{}. get_job_history shows the result when it finishes.", name,
        dry_run ? " as a dry run" : ""));
}

}

McpTool run_job_tool()
{
    // The schema's default of true matches run_kind, where a missing flag means a dry run.
    json::Json const properties {
        { "job", { { "type", "string" } } },
        { "dry_run", { { "type", "boolean" }, { "default", true } } },
    };
    return { "run_job", McpToolKind::Change,
        tool_entry("run_job",
            "Run a job now. A dry run sends and moves nothing and needs no approval; a real run waits for Allow in "
            "Welkinor.",
            json_schema_object(properties, { "job" })),
        run_job };
}

}
