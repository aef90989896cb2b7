#pragma once

// A change tool call can wait ten minutes for the person, and its client may give up first: it
// sends notifications/cancelled naming the request, or it closes the request's connection.
// Either withdraws the call: its ask goes from the window, nothing changes, and the request gets
// no result (a cancelled request gets no response).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/json.h"
#include "mcp/mcp_tool.h"

namespace welkinor {

struct McpState;

// Carries the one withdrawal; room for it, so the sender never waits.
using McpWithdrawSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct McpWaitingCall {
    // The mcp-session-id of the request, empty when it had none.
    std::string session;
    // The JSON-RPC id of the tools/call.
    json::Json request_id;
    std::shared_ptr<McpWithdrawSignal> withdraw;
};

using McpWaitingCalls = std::vector<McpWaitingCall>;

// Given by the HTTP front: ends when the client has closed the request's connection.
using McpClientGone = std::function<boost::asio::awaitable<void>()>;

// Runs the call's body to its end unless it is withdrawn first; none when withdrawn (the body is
// cancelled then, which takes its ask out of the window).
boost::asio::awaitable<std::optional<McpToolOutcome>> run_withdrawable(std::shared_ptr<McpState> state,
    std::string session, json::Json request_id, boost::asio::awaitable<McpToolOutcome> body, McpClientGone gone);

// notifications/cancelled: withdraws the waiting calls of this session with this request id.
void withdraw_mcp_call(McpState& state, std::string_view session, json::Json const& request_id);

}
