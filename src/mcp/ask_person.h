#pragma once

// Asking the person before a change: the ask waits in the connector's table, the window comes
// forward and shows it, and the person's Allow or Don't allow (or the time running out, or the
// endpoint stopping) decides whether the tool goes on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"

namespace welkinor {

struct McpState;
class McpCallWithdrawal;

inline constexpr std::string_view ask_not_allowed_text = "The person did not allow this in Welkinor. Nothing was changed.";
inline constexpr std::string_view ask_no_answer_text = "No answer in Welkinor within 10 minutes. Nothing was changed.";

// Nothing when the person allowed the change, else the failing text for the assistant. Waits up
// to the state's ask limit (ten minutes); a fourth open ask is refused at once. The person's
// answer settles `withdrawal` (when given) before the call hears it: an answer to a call its
// client has already withdrawn is not taken.
boost::asio::awaitable<std::optional<std::string>> ask_person(std::shared_ptr<McpState> state, std::string client,
    std::string tool, std::string summary, std::shared_ptr<McpCallWithdrawal> withdrawal = nullptr);

// The open asks, oldest first: [{id, client, tool, summary, at}].
json::OrderedJson mcp_open_asks(McpState& state);
// Hands the answer to the waiting call of this ask; false when no such ask is open (or its call
// was withdrawn just before).
bool mcp_answer_ask(McpState& state, std::uint64_t id, bool allow);
// Takes every open ask out and answers each with Don't allow (the endpoint stops).
void refuse_open_asks(McpState& state);

}
