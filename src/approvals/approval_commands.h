#pragma once

// The window's commands on the approval queue: the two lists, replacing a text, and deciding one
// or several approvals (both decide as "app").

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "approvals/approvals_state.h"
#include "core/json.h"
#include "core/result.h"

namespace welkinor {

// The `action` words of approvals_decide, compared exactly.
inline constexpr std::array<std::string_view, 2> decide_action_words { "approve", "skip" };

// Newest first, at most 500, in the window's form with "sendsFrom" added: the address an email
// goes out from, null for another kind or when no connected mailbox is the one it was written for.
Result<json::OrderedJson> approvals_list(
    ApprovalsState& state, std::optional<std::string> status, std::optional<std::string> job);

Result<json::OrderedJson> approvals_edit(ApprovalsState& state, std::int64_t id, std::string body);

// The number of emails waiting to go out from mail connection `id`, which its removal would
// withdraw (the mail card asks before removing it).
Result<json::OrderedJson> approvals_waiting_for_mailbox(ApprovalsState& state, std::int64_t id);

// `action` is one of decide_action_words (the argument reader has refused anything else).
boost::asio::awaitable<Result<json::OrderedJson>> approvals_decide(
    std::shared_ptr<ApprovalsState> state, std::int64_t id, std::string action);

// One [id, null or failure text] pair per id, in request order; the ids are decided one after
// the other, each send finished before the next starts. Never fails as a whole.
boost::asio::awaitable<Result<json::OrderedJson>> approvals_approve_many(
    std::shared_ptr<ApprovalsState> state, std::vector<std::int64_t> ids);

}
