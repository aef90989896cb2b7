/*
 * Provides the approve, skip and edit_draft tools of the MCP server. Each tool reads the item id
 * and checks on a blocking thread that the approval still waits. It then asks the person in
 * Welkinor through ask_person. Only after Allow does it change the item, answering the client with
 * a text or an error text. Database work goes through run_blocking, keeping it off the coroutine's
 * executor.
 */
#include <fmt/format.h>

#include "approvals/approval.h"
#include "approvals/approval_decision.h"
#include "core/runtime.h"
#include "core/text.h"
#include "mcp/ask_person.h"
#include "mcp/change_tools.h"
#include "mcp/mcp_state.h"

namespace welkinor {

namespace {

// Limits for what the person sees when asked: the subject inside the summary, and the new body in
// edit_draft.
constexpr std::size_t subject_quote_limit = 80;
constexpr std::size_t new_text_shown_limit = 1500;

constexpr std::string_view give_item_id = "Give the item's id from list_approvals.";

// The approval when it waits (pending and not from a dry run); otherwise the text that says why
// the assistant cannot change it.
Result<Approval> waiting_item(DataState& data, std::int64_t id)
{
    auto found = TRY(data.db.with([&](Database& database) { return select_approval_by_id(database, id); }));
    if (!found)
        return Error::format("There is no item {}.", id);
    // The dry-run note is appended only for dry-run items, so other items show just their status.
    if (found->status != approval_pending || found->dry_run)
        return Error::format("Item {} is not waiting (it is {}{}).", id, found->status,
            found->dry_run ? ", from a dry run" : "");
    return std::move(*found);
}

asio::awaitable<Result<Approval>> check_item(std::shared_ptr<McpState> state, std::int64_t id)
{
    // The lambda holds its own copy of the shared state, which keeps it alive while the work runs
    // elsewhere.
    auto checking = run_blocking(state->runtime, [state, id] { return waiting_item(*state->data, id); });
    auto checked = co_await std::move(checking);
    co_return checked;
}

// An item without an address shows "?" in the summary.
std::string recipient(Approval const& approval) { return approval.to_addr.value_or("?"); }

// ": "subject"" with the subject cut to 80 characters, or nothing without a subject.
std::string quote_snippet(Approval const& approval)
{
    if (!approval.subject)
        return {};
    return fmt::format(": \"{}\"", text::excerpt(*approval.subject, subject_quote_limit));
}

asio::awaitable<McpToolOutcome> decide(McpToolCall call, DecideAction action)
{
    // The tool name is stored with the ask and listed by mcp_open_asks.
    auto const tool = action == DecideAction::Approve ? "approve" : "skip";
    auto const id = tool_arg_i64(call.arguments, "id");
    if (!id)
        co_return tool_error_text(std::string(give_item_id));
    auto checking = check_item(call.state, *id);
    auto const item = co_await std::move(checking);
    if (item.is_error())
        co_return tool_error_text(item.error().text);

    // Example: approving an item to x with the subject Hello gives Send to x: "Hello".
    auto summary = fmt::format("{} to {}{}", action == DecideAction::Approve ? "Send" : "Skip",
        recipient(item.value()), quote_snippet(item.value()));
    // ask_person yields nothing on Allow, and a reason text on refusal, time-out or a full set of
    // open asks. That text goes back as the tool error.
    auto asking = ask_person(call.state, call.client, tool, std::move(summary), call.withdrawal);
    auto const refused = co_await std::move(asking);
    if (refused)
        co_return tool_error_text(*refused);

    // The approval may have been decided in the window or on the phone during the wait: the
    // decision checks again and says so.
    auto deciding = decide_approval(call.state->approvals, *id, action, "mcp");
    auto const decided = co_await std::move(deciding);
    if (decided.is_error())
        co_return tool_error_text(decided.error().text);
    // The status reported is the one decide_approval returns, not the requested action.
    co_return tool_text(fmt::format("Item {} is now {}.", *id, decided.value().status));
}

asio::awaitable<McpToolOutcome> approve(McpToolCall call)
{
    // Both wrappers only fix the action, so each can serve as a tool handler.
    auto deciding = decide(std::move(call), DecideAction::Approve);
    auto outcome = co_await std::move(deciding);
    co_return outcome;
}

asio::awaitable<McpToolOutcome> skip(McpToolCall call)
{
    auto deciding = decide(std::move(call), DecideAction::Skip);
    auto outcome = co_await std::move(deciding);
    co_return outcome;
}

asio::awaitable<McpToolOutcome> edit_draft(McpToolCall call)
{
    auto const id = tool_arg_i64(call.arguments, "id");
    if (!id)
        co_return tool_error_text(std::string(give_item_id));
    auto body = tool_arg_str(call.arguments, "body");
    if (!body)
        co_return tool_error_text("Give the new text.");
    auto checking = check_item(call.state, *id);
    auto const item = co_await std::move(checking);
    if (item.is_error())
        co_return tool_error_text(item.error().text);

    // The person sees the new text cut by text::excerpt to new_text_shown_limit.
    auto summary = fmt::format("Replace the text of the item to {} with:\n\n{}", recipient(item.value()),
        text::excerpt(*body, new_text_shown_limit));
    auto asking = ask_person(call.state, call.client, "edit_draft", std::move(summary), call.withdrawal);
    auto const refused = co_await std::move(asking);
    if (refused)
        co_return tool_error_text(*refused);

    // The whole text is stored, not the part the person was shown.
    auto state = call.state;
    // The id and body are captured by value, so they live as long as the blocking work.
    auto editing = run_blocking(state->runtime,
        [state, id = *id, body = std::move(*body)] { return edit_approval_body(*state->data, id, body); });
    auto const edited = co_await std::move(editing);
    if (edited.is_error())
        co_return tool_error_text(edited.error().text);
    co_return tool_text(fmt::format("Item {} now has the new text and still waits for approval.", *id));
}

// A JSON schema fragment with one integer property, id, shared by all three tools.
json::Json id_properties() { return json::Json { { "id", { { "type", "integer" } } } }; }

}

McpTool approve_tool()
{
    // Only approve carries the destructiveHint annotation, matching its description that approving
    // sends the item.
    return { "approve", McpToolKind::Change,
        tool_entry("approve", "Approve a waiting item, which sends it. Waits for Allow in Welkinor.",
            json_schema_object(id_properties(), { "id" }), { { "destructiveHint", true } }),
        approve };
}

McpTool skip_tool()
{
    return { "skip", McpToolKind::Change,
        tool_entry("skip", "Skip a waiting item: it is not sent. Waits for Allow in Welkinor.",
            json_schema_object(id_properties(), { "id" })),
        skip };
}

McpTool edit_draft_tool()
{
    auto properties = id_properties();
    // edit_draft adds a required string body next to the id.
    properties["body"] = json::Json { { "type", "string" } };
    return { "edit_draft", McpToolKind::Change,
        tool_entry("edit_draft",
            "Replace the text of a waiting item before it is approved. Waits for Allow in Welkinor.",
            json_schema_object(std::move(properties), { "id", "body" })),
        edit_draft };
}

}
