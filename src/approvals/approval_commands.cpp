/*
 * Serves the window's approval commands: lists with each email's sending address, the count of
 * emails waiting on a mailbox, body edits, and decisions made as "app". Reading goes through the
 * approval queries and deciding through decide_approval. Each answer is one approval in the
 * window's JSON form, or, for several approvals, a list of id and failure pairs.
 */
#include "approvals/approval_commands.h"

#include <utility>

#include "approvals/approval.h"
#include "approvals/approval_decision.h"
#include "approvals/approval_mailbox.h"

namespace welkinor {

namespace {

namespace asio = boost::asio;

DecideAction parse_decide_action(std::string_view word)
{
    // Any word but "skip" approves; the argument reader admits only the two decide_action_words.
    return word == "skip" ? DecideAction::Skip : DecideAction::Approve;
}

}

Result<json::OrderedJson> approvals_list(
    ApprovalsState& state, std::optional<std::string> status, std::optional<std::string> job)
{
    auto const approvals = TRY(load_approvals(*state.data, status, job));
    // Connections are loaded once for the whole list rather than once per approval.
    auto const connections = TRY(load_connections(*state.data));
    auto list = json::OrderedJson::array();
    for (auto const& approval : approvals) {
        auto entry = approval_ui_json(approval);
        auto const from = sending_address(approval, connections);
        entry["sendsFrom"] = from ? json::OrderedJson(*from) : json::OrderedJson(nullptr);
        list.push_back(std::move(entry));
    }
    return list;
}

Result<json::OrderedJson> approvals_waiting_for_mailbox(ApprovalsState& state, std::int64_t id)
{
    return json::OrderedJson(TRY(count_waiting_for_mailbox(*state.data, id)));
}

Result<json::OrderedJson> approvals_edit(ApprovalsState& state, std::int64_t id, std::string body)
{
    return approval_ui_json(TRY(edit_approval_body(*state.data, id, body)));
}

asio::awaitable<Result<json::OrderedJson>> approvals_decide(
    std::shared_ptr<ApprovalsState> state, std::int64_t id, std::string action)
{
    auto decision = decide_approval(std::move(state), id, parse_decide_action(action), "app");
    auto decided = co_await std::move(decision);
    if (decided.is_error())
        co_return decided.release_error();
    co_return approval_ui_json(decided.value());
}

asio::awaitable<Result<json::OrderedJson>> approvals_approve_many(
    std::shared_ptr<ApprovalsState> state, std::vector<std::int64_t> ids)
{
    auto answers = json::OrderedJson::array();
    // Each decision is awaited before the next starts, and a failure goes into its pair instead of
    // ending the loop, so later ids are still decided.
    for (auto const id : ids) {
        auto decision = decide_approval(state, id, DecideAction::Approve, "app");
        auto decided = co_await std::move(decision);
        json::OrderedJson failure = nullptr;
        if (decided.is_error())
            failure = decided.error().text;
        answers.push_back(json::OrderedJson::array({ id, failure }));
    }
    co_return answers;
}

}
